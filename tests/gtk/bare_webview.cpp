// The floor of the start-up figures: the least a WebKitGTK program does to show the launcher
// page. One window with one web view, the page served from memory through a custom scheme,
// nothing else.
//
//   kestrin_bare_webview FOLDER    shows FOLDER/index.html, with FOLDER/mark.svg beside it
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

std::map<std::string, std::pair<std::string, std::string>> pages;  // path: type, bytes

void serve(WebKitURISchemeRequest* request, gpointer) {
  const auto page = pages.find(webkit_uri_scheme_request_get_path(request));
  if (page == pages.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string& bytes = page->second.second;
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), bytes.size(), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()),
                                   page->second.first.c_str());
  g_object_unref(stream);
}

bool load(const std::string& folder, const char* name, const char* type) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((folder + "/" + name).c_str(), &bytes, &size, nullptr)) return false;
  pages["/" + std::string(name)] = {type, std::string(bytes, size)};
  g_free(bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !load(argv[1], "index.html", "text/html") ||
      !load(argv[1], "mark.svg", "image/svg+xml")) {
    std::fputs("usage: kestrin_bare_webview FOLDER (with index.html and mark.svg)\n", stderr);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // The same colour as the program's window before the page paints.
  const GdkRGBA background = {20 / 255.0, 22 / 255.0, 26 / 255.0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
