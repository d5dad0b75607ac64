#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

#include "shell/updater.h"

namespace kestrin::shell {
namespace {

// curl's global set-up (TLS included) must be done once, before the first transfer.
Result<void> curl_ready() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (status != CURLE_OK) {
    return make_error(
        os_error_text("download: start the HTTP client", status, curl_easy_strerror(status)));
  }
  return {};
}

struct Transfer {
  std::vector<std::uint8_t> body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > transfer->max_bytes - transfer->body.size()) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.insert(transfer->body.end(), data, data + bytes);
  return bytes;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

UpdateResult<std::vector<std::uint8_t>> https_get(const HttpsRequest& request) {
  if (auto ready = curl_ready(); !ready) {
    return {UpdateFailure::kUnreachable, std::move(ready).take_error()};
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy)
    return {UpdateFailure::kUnreachable, make_error("download: the HTTP client could not start")};
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.max_bytes = request.max_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto seconds = [](std::chrono::seconds value) { return static_cast<long>(value.count()); };

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // HTTPS only, also after a redirect, with the peer's certificate and host name checked.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (request.ca_bundle) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_bundle->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: threads
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds(request.connect_timeout));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, seconds(request.timeout));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds(request.stall_timeout));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  if (!request.user_agent.empty()) {
    curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode status = curl_easy_perform(handle);
  if (transfer.too_large || status == CURLE_FILESIZE_EXCEEDED) {
    return {UpdateFailure::kTooLarge, make_error("download: " + request.url + " is larger than " +
                                                 std::to_string(request.max_bytes) + " bytes")};
  }
  if (status != CURLE_OK) {
    const std::string message = error_buffer[0] ? error_buffer : curl_easy_strerror(status);
    return {UpdateFailure::kUnreachable,
            make_error(os_error_text("download: " + request.url, status, message))};
  }
  return std::move(transfer.body);
}

}  // namespace kestrin::shell
