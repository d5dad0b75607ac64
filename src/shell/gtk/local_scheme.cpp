#include "shell/gtk/local_scheme.h"

#include <string>

#include "base/url.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/local_origin.h"

namespace kestrin::shell::gtk {
namespace {

LocalResponse not_found() { return {404, "Not Found", "text/plain", "Not Found"}; }

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* loader = static_cast<const AssetLoader*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  LocalResponse reply =
      respond_local(webkit_uri_scheme_request_get_uri(request), method ? method : "GET", *loader);

  const auto size = static_cast<gssize>(reply.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      g_memdup2(reply.body.data(), reply.body.size()), size, g_free));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status),
                                        reply.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), reply.mime_type.c_str());
  // Pages read the type from the headers too (fetch's Response.headers).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", reply.mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

LocalResponse respond_local(std::string_view uri, std::string_view method,
                            const AssetLoader& loader) {
  auto parsed = url::parse(uri);
  if (!parsed || parsed->scheme() != kLocalScheme || parsed->hostname() != kLocalHost) {
    return not_found();
  }
  if (method != "GET" && method != "HEAD") {
    return {405, "Method Not Allowed", "text/plain", "Method Not Allowed"};
  }
  auto asset = loader(parsed->pathname());
  if (!asset) return not_found();
  return {200, "OK", std::move(asset->mime_type), std::move(asset->bytes)};
}

void register_local_scheme(WebKitWebContext* context, const AssetLoader* loader) {
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<AssetLoader*>(loader), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kestrin::shell::gtk
