#pragma once

// What the updater tests share: minisign keys and signatures made with libsodium, a test
// certificate authority made with openssl, and a local HTTPS server (python3) serving files.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater_minisign.h"

extern "C" char** environ;

namespace kestrin::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_folder(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  return fs::path(::mkdtemp(pattern.data()));
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A minisign key pair, made the way minisign makes one.
class MinisignKey {
 public:
  MinisignKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // Base64 of the public-key file, as the configuration holds it.
  std::string pubkey_base64() const {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    const std::string file = "untrusted comment: minisign public key " + key_id_hex() + "\n" +
                             shell::minisign::encode_base64(bytes_of(line)) + "\n";
    return shell::minisign::encode_base64(bytes_of(file));
  }

  struct SignOptions {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:kestrin.AppImage";
    // Changed after signing, so the global signature no longer matches.
    std::string tampered_trusted_comment;
  };

  // Base64 of the signature file over data.
  std::string sign_base64(std::string_view data, const SignOptions& options) const {
    return shell::minisign::encode_base64(bytes_of(sign_file(data, options)));
  }
  std::string sign_base64(std::string_view data) const { return sign_base64(data, SignOptions{}); }

  std::string sign_file(std::string_view data, const SignOptions& options) const {
    std::array<std::uint8_t, 64> message_hash{};
    const auto* message = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t message_size = data.size();
    if (options.prehashed) {
      crypto_generichash(message_hash.data(), message_hash.size(), message, message_size, nullptr,
                         0);
      message = message_hash.data();
      message_size = message_hash.size();
    }
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message, message_size, secret_key_.data());

    std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_message += options.trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(global_message.data()),
                         global_message.size(), secret_key_.data());

    std::string line = options.prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    const std::string& comment = options.tampered_trusted_comment.empty()
                                     ? options.trusted_comment
                                     : options.tampered_trusted_comment;
    return "untrusted comment: signature from minisign secret key\n" +
           shell::minisign::encode_base64(bytes_of(line)) + "\ntrusted comment: " + comment + "\n" +
           shell::minisign::encode_base64(global) + "\n";
  }

 private:
  std::string key_id_hex() const {
    std::string text;
    char digits[3];
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      std::snprintf(digits, sizeof digits, "%02X", *it);
      text += digits;
    }
    return text;
  }

  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

// Runs a program to its end; its exit code, or -1.
inline int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A test certificate authority, a server certificate from it for 127.0.0.1, one for another
// host name, and a second authority that signed neither.
struct TestPki {
  fs::path folder;
  fs::path ca;
  fs::path other_ca;
  fs::path server_cert, server_key;
  fs::path wrong_host_cert, wrong_host_key;

  static TestPki make(const fs::path& folder) {
    TestPki pki{folder,
                folder / "ca.pem",
                folder / "other-ca.pem",
                folder / "server.pem",
                folder / "server.key",
                folder / "wrong-host.pem",
                folder / "wrong-host.key"};
    const auto authority = [&](const fs::path& cert, const std::string& name) {
      return run_program({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:prime256v1",
                          "-nodes",
                          "-keyout",
                          cert.string() + ".key",
                          "-out",
                          cert.string(),
                          "-days",
                          "2",
                          "-subj",
                          "/CN=" + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
    };
    const auto server = [&](const fs::path& cert, const fs::path& key, const std::string& san) {
      const fs::path csr = cert.string() + ".csr";
      const fs::path extensions = cert.string() + ".ext";
      write_text(extensions, "subjectAltName=" + san +
                                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
      return run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                          csr.string(), "-subj", "/CN=kestrin test server"}) == 0 &&
             run_program({"openssl", "x509", "-req", "-in", csr.string(), "-CA", pki.ca.string(),
                          "-CAkey", pki.ca.string() + ".key", "-CAcreateserial", "-out",
                          cert.string(), "-days", "2", "-extfile", extensions.string()}) == 0;
    };
    if (!authority(pki.ca, "Kestrin Test CA") || !authority(pki.other_ca, "Other Test CA") ||
        !server(pki.server_cert, pki.server_key, "IP:127.0.0.1") ||
        !server(pki.wrong_host_cert, pki.wrong_host_key, "DNS:other.test")) {
      pki.folder.clear();
    }
    return pki;
  }
  bool ok() const { return !folder.empty(); }
};

// Serves the files of root over HTTPS on 127.0.0.1. A file next to which "<name>.truncate"
// exists is announced 1000 bytes longer than it is, then the connection closes; one next to
// which "<name>.status" holds a status code is answered with that status and no body. Every
// request path is appended to root/.requests.
class HttpsServer {
 public:
  HttpsServer(const fs::path& root, const fs::path& cert, const fs::path& key) : root_(root) {
    const fs::path script = root.parent_path() / ("server-" + root.filename().string() + ".py");
    write_text(script, kScript);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"python3", script.string(), root.string(), cert.string(),
                                     key.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ok() const { return port_ > 0; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The paths requested so far, one a line.
  std::string requests() const { return read_text(root_ / ".requests"); }
  void forget_requests() const { fs::remove(root_ / ".requests"); }

 private:
  static constexpr std::string_view kScript = R"(
import http.server, os, ssl, sys
root, cert, key = sys.argv[1:4]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.split("?")[0].lstrip("/")
        with open(os.path.join(root, ".requests"), "a") as log:
            log.write("/" + name + "\n")
        path = os.path.join(root, name)
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.isfile(path + ".status"):
            with open(path + ".status") as f:
                self.send_response(int(f.read()))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        extra = 1000 if os.path.exists(path + ".truncate") else 0
        self.send_response(200)
        self.send_header("Content-Length", str(len(data) + extra))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

  fs::path root_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// The feed as the maker publishes it, for one platform.
inline std::string feed_json(const std::string& version, const std::string& package_url,
                             const std::string& signature,
                             const std::string& platform = "linux-x86_64") {
  return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2024-05-01T10:00:00Z",)" +
         R"("platforms":{")" + platform + R"(":{"url":")" + package_url + R"(","signature":")" +
         signature + R"("}}})";
}

}  // namespace kestrin::testing
