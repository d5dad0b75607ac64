#include "https_server.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kestrin::shell::testing {
namespace {

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Runs the openssl command line with these arguments, never through a shell.
Result<void> openssl(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(folder.c_str(), argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                    nullptr, &errors, &status, &error)) {
    return make_error("openssl: " + take_error(error));
  }
  std::string text = errors ? errors : "";
  g_free(errors);
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return make_error("openssl " + args[1] + ": " + text);
  }
  return {};
}

// A certificate authority for this run, and a server certificate it signed for hosts; the
// chain (server, then authority) and the server's key land in folder.
Result<GTlsCertificate*> make_certificate(const std::string& folder,
                                          const std::vector<std::string>& hosts) {
  if (hosts.empty()) return make_error("certificate: no host");
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec_key.begin(), ec_key.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                       "/CN=Kestrin test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (auto made = openssl(folder, ca); !made) return std::move(made).take_error();

  std::vector<std::string> request = {"req"};
  request.insert(request.end(), ec_key.begin(), ec_key.end());
  request.insert(request.end(),
                 {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + hosts[0]});
  if (auto made = openssl(folder, request); !made) return std::move(made).take_error();

  std::string names;
  for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
  std::ofstream(folder + "/server.ext") << "subjectAltName=" << names
                                        << "\nextendedKeyUsage=serverAuth\n"
                                           "basicConstraints=CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature\n";
  if (auto made = openssl(folder, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
                                   "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2",
                                   "-extfile", "server.ext"});
      !made) {
    return std::move(made).take_error();
  }
  {
    std::ofstream chain(folder + "/chain.pem");
    chain << std::ifstream(folder + "/server.pem").rdbuf()
          << std::ifstream(folder + "/ca.pem").rdbuf();
  }
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_files(
      (folder + "/chain.pem").c_str(), (folder + "/server.key").c_str(), &error);
  if (!certificate) return make_error("certificate: " + take_error(error));
  return certificate;
}

// Reads up to the blank line that ends an HTTP head; empty on failure or end of stream.
std::string read_head(GInputStream* input, GCancellable* cancellable) {
  std::string head;
  char byte = 0;
  while (head.size() < 64 * 1024) {
    if (g_input_stream_read(input, &byte, 1, cancellable, nullptr) != 1) return {};
    head.push_back(byte);
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return {};
}

bool write_all(GOutputStream* output, const std::string& bytes, GCancellable* cancellable) {
  return g_output_stream_write_all(output, bytes.data(), bytes.size(), nullptr, cancellable,
                                   nullptr);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string strip_port(const std::string& host) {
  if (host.starts_with("[")) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.rfind(':'));
}

HttpRequest parse_head(const std::string& head) {
  HttpRequest request;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != "host") continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.host =
        value.find(':') == std::string::npos || value.starts_with("[") ? value : strip_port(value);
  }
  return request;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

}  // namespace

struct HttpsServer::Core {
  Options options;
  Handler handler;
  std::string folder;
  GTlsCertificate* certificate = nullptr;
  GSocketService* service = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HttpRequest> requests;
  int failed_handshakes = 0;
  bool held = false;
  bool stopping = false;
  int answering = 0;  // handler calls in progress

  ~Core() {
    if (certificate) g_object_unref(certificate);
    g_object_unref(cancellable);
  }

  void serve(GSocketConnection* connection) {
    GIOStream* stream = G_IO_STREAM(connection);
    if (options.proxy) {
      const HttpRequest connect =
          parse_head(read_head(g_io_stream_get_input_stream(stream), cancellable));
      const std::string host = lower(strip_port(connect.target));
      const bool ours =
          connect.method == "CONNECT" &&
          std::find(options.hosts.begin(), options.hosts.end(), host) != options.hosts.end();
      // Any other host cannot be reached: the connection closes without an answer.
      if (!ours) return;
      if (!write_all(g_io_stream_get_output_stream(stream),
                     "HTTP/1.1 200 Connection established\r\n\r\n", cancellable)) {
        return;
      }
    }
    GIOStream* tls = g_tls_server_connection_new(stream, certificate, nullptr);
    if (!tls) return;
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancellable, nullptr)) {
      std::lock_guard lock(mutex);
      ++failed_handshakes;
      g_object_unref(tls);
      return;
    }
    // One request per connection: every answer closes it.
    const std::string head = read_head(g_io_stream_get_input_stream(tls), cancellable);
    if (!head.empty()) answer(tls, parse_head(head));
    g_io_stream_close(tls, nullptr, nullptr);
    g_object_unref(tls);
  }

  void answer(GIOStream* tls, HttpRequest request) {
    {
      std::unique_lock lock(mutex);
      requests.push_back(request);
      changed.wait(lock, [&] { return !held || stopping; });
      if (stopping) return;
      ++answering;
    }
    const HttpReply reply = handler(request);
    {
      std::lock_guard lock(mutex);
      --answering;
    }
    changed.notify_all();
    std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                        "\r\nContent-Type: " + reply.content_type +
                        "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) bytes += name + ": " + value + "\r\n";
    bytes += "\r\n";
    if (request.method != "HEAD") bytes += reply.body;
    write_all(g_io_stream_get_output_stream(tls), bytes, cancellable);
  }

  static gboolean run(GThreadedSocketService*, GSocketConnection* connection, GObject*,
                      gpointer data) {
    const std::shared_ptr<Core> core = *static_cast<std::shared_ptr<Core>*>(data);
    core->serve(connection);
    return TRUE;
  }
};

Result<std::unique_ptr<HttpsServer>> HttpsServer::start(Options options, Handler handler) {
  auto core = std::make_shared<Core>();
  for (auto& host : options.hosts) host = lower(host);
  core->options = std::move(options);
  core->handler = std::move(handler);
  char folder_template[] = "/tmp/kestrin-https-XXXXXX";
  if (!mkdtemp(folder_template)) return make_error("https server: no temporary folder");
  core->folder = folder_template;  // for the openssl run only
  auto certificate = make_certificate(core->folder, core->options.hosts);
  std::error_code ignored;
  std::filesystem::remove_all(core->folder, ignored);  // the certificate is in memory now
  if (!certificate) return std::move(certificate).take_error();
  core->certificate = *certificate;

  std::unique_ptr<HttpsServer> server(new HttpsServer(core));
  core->service = g_threaded_socket_service_new(32);
  g_signal_connect_data(
      core->service, "run", G_CALLBACK(Core::run), new std::shared_ptr<Core>(core),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(data); },
      GConnectFlags(0));
  std::uint16_t port = core->options.port;
  for (const auto& text : core->options.addresses) {
    GInetAddress* address = g_inet_address_new_from_string(text.c_str());
    if (!address) return make_error("https server: bad address " + text);
    GSocketAddress* socket_address = g_inet_socket_address_new(address, port);
    g_object_unref(address);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    const gboolean added = g_socket_listener_add_address(
        G_SOCKET_LISTENER(core->service), socket_address, G_SOCKET_TYPE_STREAM,
        G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
    g_object_unref(socket_address);
    if (!added) {
      return make_error("https server: bind " + text + " port " + std::to_string(port) + ": " +
                        take_error(error));
    }
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
  }
  core->port = port;
  g_socket_service_start(core->service);
  return server;
}

HttpsServer::HttpsServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

HttpsServer::~HttpsServer() {
  if (core_->service) {
    g_socket_service_stop(core_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(core_->service));
  }
  {
    std::unique_lock lock(core_->mutex);
    core_->stopping = true;
    core_->changed.notify_all();
    g_cancellable_cancel(core_->cancellable);
    // The handler belongs to the test, which is going away.
    core_->changed.wait(lock, [&] { return core_->answering == 0; });
  }
  if (core_->service) g_object_unref(core_->service);
}

std::uint16_t HttpsServer::port() const { return core_->port; }
GTlsCertificate* HttpsServer::certificate() const { return core_->certificate; }

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(core_->mutex);
  return core_->requests;
}

int HttpsServer::failed_handshakes() const {
  std::lock_guard lock(core_->mutex);
  return core_->failed_handshakes;
}

void HttpsServer::hold(bool held) {
  {
    std::lock_guard lock(core_->mutex);
    core_->held = held;
  }
  core_->changed.notify_all();
}

void route_through_proxy(WebKitWebContext* engine, const HttpsServer& proxy,
                         const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    webkit_web_context_allow_tls_certificate_for_host(engine, proxy.certificate(), host.c_str());
  }
  const std::string uri = "http://127.0.0.1:" + std::to_string(proxy.port());
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(engine), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace kestrin::shell::testing
