#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

// A small HTTPS server that stands in for the web application in the engine tests: real TLS
// with a certificate of a test certificate authority made for the run, which the engine
// trusts only where a test says so.
namespace kestrin::shell::testing {

struct HttpRequest {
  std::string method;
  std::string host;    // the Host header, without a port
  std::string target;  // path and query, as sent
};

struct HttpReply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpReply() = default;
  HttpReply(int status_code, std::string type, std::string text, Headers more_headers = {})
      : status(status_code),
        content_type(std::move(type)),
        body(std::move(text)),
        headers(std::move(more_headers)) {}

  int status = 200;
  std::string content_type = "text/html";
  std::string body;
  Headers headers;  // more header fields, as named
};

class HttpsServer {
 public:
  // Called on the server's own threads.
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  struct Options {
    std::vector<std::string> hosts;  // the names the certificate is made for
    std::vector<std::string> addresses = {"127.0.0.1"};
    std::uint16_t port = 0;  // 0: a free port, the same on every address
    // An HTTP proxy instead: a CONNECT to one of the hosts is answered here with TLS, as the
    // site itself would; for every other request the connection closes unanswered.
    bool proxy = false;
  };

  // An error when the test certificates cannot be made or an address cannot be bound.
  static Result<std::unique_ptr<HttpsServer>> start(Options options, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // The server's certificate, as the engine is told to accept it for a host.
  GTlsCertificate* certificate() const;

  // Every request read so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  // TLS handshakes that did not complete (the client refused the certificate, say).
  int failed_handshakes() const;
  // While held, requests are read and recorded but not answered.
  void hold(bool held);

 private:
  struct Core;
  explicit HttpsServer(std::shared_ptr<Core> core);
  // Shared with the connection threads, which may outlive the server by a moment.
  std::shared_ptr<Core> core_;
};

// Sends every request of the engine through `proxy` (a server started with `proxy` set) and
// has the engine accept its certificate for `hosts`, so pages load under their real names.
void route_through_proxy(WebKitWebContext* engine, const HttpsServer& proxy,
                         const std::vector<std::string>& hosts);

}  // namespace kestrin::shell::testing
