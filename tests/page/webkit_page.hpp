// The page in a real WebKitGTK window as the program shows it: the assets of a frontend folder
// over a custom scheme under the window's policy, the real bridge.js, and a native side that the
// caller scripts through the page's posted messages and window.__orvantixDeliver.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "gui/compositing.hpp"
#include "gui/tools/page_script.hpp"

namespace orvantix::page_window {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's own join (gui/tools/page_script.hpp); an unreadable file serves a script that
// says so, as the page's first error.
inline std::string joined_script(const fs::path& frontend) {
  auto script = gui::page_script(frontend);
  return script ? *script : "throw new Error(" + nlohmann::json(script.error()).dump() + ");\n";
}

inline std::string sha256_base64(const std::string& text) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                    static_cast<gssize>(text.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string out = encoded;
  g_free(encoded);
  return out;
}

inline std::string content_security_policy(const std::string& html) {
  std::string hashes;
  const std::regex inline_script(R"(<script>([\s\S]*?)</script>)");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), inline_script);
       it != std::sregex_iterator(); ++it)
    hashes += " 'sha256-" + sha256_base64((*it)[1].str()) + "'";
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'" + hashes + ";";
}

// data: the frontend folder (a const fs::path*), read afresh for every request.
inline void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const fs::path& frontend = *static_cast<const fs::path*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string html = read_file(frontend / "index.html");
  std::string body;
  std::string type;
  if (path == "/" || path == "/index.html") {
    body = html;
    type = "text/html";
  } else if (path == "/main.js") {
    body = joined_script(frontend);
    type = "text/javascript";
  } else if (path == "/styles.css") {
    body = read_file(frontend / "styles.css");
    type = "text/css";
  } else {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, (type + "; charset=utf-8").c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy(html).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

using MessageHandler = void (*)(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);

// Opens the page of `frontend` (which must outlive the window) in a window of the program's
// default size, 1000 x 620, drawn with the program's compositing unless `hardware_acceleration`
// says otherwise. `after_bridge` runs right after bridge.js at document start; every message the
// page posts goes to on_message with `data`.
inline WebKitWebView* open_page(
    const fs::path* frontend, const std::string& after_bridge, MessageHandler on_message,
    gpointer data,
    WebKitHardwareAccelerationPolicy hardware_acceleration = gui::kDefaultHardwareAcceleration) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "orvantix", serve_asset,
                                         const_cast<fs::path*>(frontend), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "orvantix");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::orvantix", G_CALLBACK(on_message), data);
  webkit_user_content_manager_register_script_message_handler(content, "orvantix");
  const std::string bridge = read_file(*frontend / "bridge.js") + "\n" + after_bridge;
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   hardware_acceleration);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 620);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "orvantix://localhost/index.html");
  return view;
}

// Runs `script` in the page without waiting for it, as the window shell delivers a message.
inline void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The answers of the page's start-up reads, as the program gives them with no settings; get_state
// answers `state_answer`, every other command null.
inline nlohmann::json start_up_answer(const std::string& cmd, const nlohmann::json& state_answer) {
  if (cmd == "get_version") return "0.9.119 (a5539283)";
  if (cmd == "get_hotkeys") return nlohmann::json::array();
  if (cmd == "get_config")
    return {{"broker_type", "dxtrade"}, {"base_url", ""},        {"username", ""},
            {"password", ""},           {"gateway_address", ""}, {"client_id", nullptr},
            {"account_id", ""},         {"allow_live", false},   {"theme", nullptr}};
  if (cmd == "get_state") return state_answer;
  return nullptr;
}

// Answers one call the page posted with {ok: true, value: answer(name)}, as the shell answers a
// command, and returns the command's name ("" for a message that is no call).
template <class Answer>
std::string answer_call(WebKitWebView* view, WebKitJavascriptResult* result, Answer answer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("id")) return "";
  const std::string name = call.value("cmd", "");
  const nlohmann::json reply = {
      {"kind", "reply"}, {"id", call["id"]}, {"ok", true}, {"value", answer(name)}};
  run_script(view, "window.__orvantixDeliver(" + reply.dump() + ");");
  return name;
}

// What a script run with webkit_web_view_evaluate_javascript answered, read as JSON (discarded
// when it is no JSON text), or the engine's reason when the script failed.
inline std::expected<nlohmann::json, std::string> script_result(GObject* object,
                                                                GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (!value) {
    std::string reason = error ? error->message : "?";
    if (error) g_error_free(error);
    return std::unexpected(std::move(reason));
  }
  gchar* text = jsc_value_to_string(value);
  nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  g_object_unref(value);
  return out;
}

}  // namespace orvantix::page_window
