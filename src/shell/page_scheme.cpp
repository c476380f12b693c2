/*
 * Answers requests on the page scheme with decompressed files from memory. serve checks the
 * origin, looks the path up and sends either a not-found error or the file; an HTML file may first
 * wait for the first state, in which case the request is held and finished later from a callback.
 * register_page_scheme ties this to a web context and hands it the state source to own.
 */
#include "shell/page_scheme.h"

#include <string>

#include "shell/callback_guard.h"
#include "shell/page_assets.h"
#include "shell/page_permissions.h"

namespace quilvo::shell {
namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, std::string body, std::string_view type) {
  const gsize size = body.size();
  // The body moves to the heap and the GBytes points into it without copying; the free function
  // deletes the string when the last reference to the bytes goes. The pointer is taken after the
  // move, since a short string's characters move with the object.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of our own WebKit takes the type from them, not from the call above.
  soup_message_headers_set_content_type(headers, content_type.c_str(), nullptr);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(page_content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, const FirstStateSource& first_state) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  // Another host on our scheme is another origin: it gets nothing.
  std::optional<ServedFile> file;
  if (uri && path && is_page_uri(uri)) file = serve_page_file(path);
  if (!file) {
    finish_not_found(request);
    return;
  }
  if (file->content_type != "text/html" || !first_state) {
    finish_with(request, std::move(file->bytes), file->content_type);
    return;
  }
  // The document waits for the first state (at most the source's own bound), held until then.
  g_object_ref(request);
  // The source must call back exactly once: html is moved out and the reference dropped on that
  // call, so a second would release the request twice, and with none the request would never
  // finish.
  first_state(
      [request, html = std::move(file->bytes), type = file->content_type](std::optional<std::string> state) mutable {
        finish_with(request, state ? with_first_state(std::move(html), *state) : std::move(html), type);
        g_object_unref(request);
      });
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, FirstStateSource first_state) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer source) {
        guard_callback("serving the page", [&] { serve(request, *static_cast<FirstStateSource*>(source)); });
      },
      new FirstStateSource(std::move(first_state)),
      [](gpointer source) { delete static_cast<FirstStateSource*>(source); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quilvo::shell
