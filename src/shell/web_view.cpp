// The web view: the embedded page under the app scheme, admitted local files under the local-file
// scheme, the command bridge and the navigation policy that keeps every other page out.
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "json/json.hpp"
#include "shell/answer_parts.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/media_previews.hpp"
#include "shell/ui_assets.hpp"

namespace quellora::shell {

namespace {

// The extension is whatever follows the last dot, compared case-sensitively: "/assets/main.js"
// gives "js" and a JavaScript type, while "/LOGO.PNG" falls through to the generic type. finish()
// sends "nosniff", so WebKit will not correct a wrong answer here; a new kind of asset needs its
// own line.
std::string_view mime_type(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "json") return "application/json; charset=utf-8";
    if (ext == "ico") return "image/x-icon";
    return "application/octet-stream";
}

// Each answer of both schemes ends here, so the policy and caching headers are set in one place.
// Without a stream, the body is `bytes` and the given length is ignored; with one, `bytes` is
// ignored and `length` may be -1 for an unknown size. The caller keeps its own reference to the
// stream.
void finish(WebKitURISchemeRequest* request, const std::string& csp, int status, const char* reason,
            std::string_view bytes, std::string_view type, GInputStream* stream = nullptr, gint64 length = -1,
            const char* cache_control = "no-store") {
    if (!stream) {
        // The embedded bytes live as long as the program.
        stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
        length = static_cast<gint64>(bytes.size());
    } else {
        // Balances the unref at the end, so that both branches hold exactly one reference of their
        // own.
        g_object_ref(stream);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    // A string_view need not end in NUL, so the type is copied into a string for the C call.
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", cache_control);
    // The response takes ownership of the headers, which is why they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// What the app scheme serves: the embedded page and the stored media previews. Freed by the web
// context; the previews live on in the answers still being made on GLib's pool threads.
struct AppScheme {
    // Borrowed: the shell has to outlive the web context that holds this record.
    GtkShell* shell;
    std::shared_ptr<MediaPreviews> previews;
};

// Turns a finished preview into a response. Any status other than 200 reaches the page as a plain
// 404.
void finish_preview(WebKitURISchemeRequest* request, const std::string& csp, PreviewAnswer& answer) {
    if (answer.status != 200) {
        finish(request, csp, 404, "Not Found", "Not Found", "text/plain");
        return;
    }
    // WebKit reads the body after this function has returned, so the text moves to the heap. The
    // GBytes wraps it without a copy and deletes it with its last reference.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // An address names one revision of one preview, so a cacheable answer never changes.
    finish(request, csp, 200, "OK", {}, answer.content_type, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
           answer.cacheable ? "private, max-age=31536000, immutable" : "no-store");
    // The stream holds its own reference to the bytes, and the response one to the stream, so only
    // this function's shares are dropped.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Decoding, reading the database and making thumbnails stay off the user-interface thread.
void serve_preview(WebKitURISchemeRequest* request, const AppScheme& scheme, std::string path, std::string query) {
    // The handler returns before the answer exists. This reference keeps the request alive until
    // the callback has finished it and releases it again.
    g_object_ref(request);
    // The callback captures a copy of the policy text, so it needs neither the scheme record nor
    // the shell when it runs.
    answer_in_background(scheme.previews, std::move(path), std::move(query),
                         [request, csp = scheme.shell->context().csp](PreviewAnswer answer) {
                             finish_preview(request, csp, answer);
                             g_object_unref(request);
                         });
}

// Answers an address under the app scheme: first as a media preview, then as an embedded file with
// exactly that name, otherwise with 404. The query matters to previews only.
void serve_app_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* scheme = static_cast<AppScheme*>(data);
    GtkShell* shell = scheme->shell;
    const std::string& csp = shell->context().csp;
    // Without flags the parser decodes percent escapes, so "/a%20b.js" is looked up as "/a b.js".
    // An address that does not parse leaves the host empty and ends as 404.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = uri ? g_uri_get_path(uri) : "";
    std::string query = uri && g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
    if (uri) g_uri_unref(uri);
    // Previews are not in the embedded table, so they have to be picked out before the lookup
    // below.
    if (host == "app" && MediaPreviews::addresses(path)) {
        serve_preview(request, *scheme, std::move(path), std::move(query));
        return;
    }
    // The bare origin stands for the start page: with a window page of "index.html", both "" and
    // "/" become "/index.html".
    if (path.empty() || path == "/") path = "/" + std::string(shell->context().window.page);
    if (host == "app") {
        for (const embedded::File& file : embedded::ui_assets()) {
            if (file.name == path) {
                finish(request, csp, 200, "OK", file.bytes, mime_type(path));
                return;
            }
        }
    }
    finish(request, csp, 404, "Not Found", "Not Found", "text/plain");
}

// Serves a file from disk only if its resolved path was admitted by the shell. The path is
// decoded, resolved, checked and then opened, in that order, so the check sees the same path that
// is opened.
void serve_local_file(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const std::string& csp = shell->context().csp;
    // The path stays encoded here because it is unescaped below. Decoding twice would turn
    // "a%2520b", which names the file "a%20b", into "a b".
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
    std::string canonical;
    if (uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0) {
        // A malformed escape gives null, which leaves `canonical` empty and so leads to the 403
        // below.
        if (gchar* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr)) {
            std::error_code ec;
            // Resolves symbolic links and "..", so "/media/x/../b.png" is checked as
            // "/media/b.png". It fails for a path that does not exist, and the error_code form
            // reports that without throwing into WebKit's C code.
            auto resolved = std::filesystem::canonical(path, ec);
            if (!ec) canonical = resolved.native();
            g_free(path);
        }
    }
    if (uri) g_uri_unref(uri);
    // A missing file and one that was not admitted get the same answer, so the page cannot use the
    // status to find out which files exist.
    if (canonical.empty() || !shell->is_admitted(canonical)) {
        finish(request, csp, 403, "Forbidden", "Forbidden", "text/plain");
        return;
    }
    GFile* file = g_file_new_for_path(canonical.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                             : nullptr;
    // The path resolved and was admitted, but the file could not be opened, for instance for lack
    // of permission.
    if (!stream) {
        finish(request, csp, 404, "Not Found", "Not Found", "text/plain");
    } else {
        // No data is passed, so the type is guessed from the file name alone.
        gchar* type = g_content_type_guess(canonical.c_str(), nullptr, 0, nullptr);
        gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
        finish(request, csp, 200, "OK", {}, mime ? mime : "application/octet-stream", G_INPUT_STREAM(stream),
               info ? g_file_info_get_size(info) : -1);
        g_free(mime);
        g_free(type);
    }
    if (info) g_object_unref(info);
    if (stream) g_object_unref(stream);
    g_object_unref(file);
}

bool is_web_address(const char* uri) {
    std::string_view u = uri ? uri : "";
    return u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:");
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default
// handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // This has to come first: a response decision is not a navigation decision, and the cast below
    // would be invalid for it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* shell = static_cast<GtkShell*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Both conditions are needed, so that a script changing the location by itself cannot open the
    // desktop's browser.
    const bool user_link = webkit_navigation_action_is_user_gesture(action) &&
                           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // A request for a new window does not pass here even for an app address; it falls through and
    // is ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing but the app's own page is ever shown; links the user follows go to the desktop.
    if (user_link && is_web_address(uri)) {
        try {
            shell->open_with_default(uri);
        } catch (const std::exception&) {
            // A followed link has no answer to carry the failure; nothing opens.
        }
    }
    // Reached after a link went to the desktop as well: the page itself must stay where it is.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The text a page call's answer travels as, decoded by the bridge: {"ok":bool,"value":<json>}, in
// ASCII (characters beyond it as \u escapes, which read back the same). In ASCII the answer stays
// one byte per character on its way into the page: one "·" in a snapshot of several megabytes
// would otherwise make every copy of it twice as large.
std::string answer_text(bool ok, std::string_view json) {
    std::string text;
    // The longer prefix, with "false", has 20 characters and the closing brace adds one, so 24
    // spare bytes avoid a second allocation while the text is put together.
    text.reserve(json.size() + 24);
    text.append(ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":");
    // Pasted in unchanged, so callers must pass finished JSON. A plain message has to bring its
    // own quotes, as "\"no command handler\"" does.
    text.append(json);
    text.push_back('}');
    return json::to_ascii(std::move(text));
}

// A JavaScript string made from `text` in one pass over its bytes (the NUL-terminated form scans
// for the end and converts the whole text to UTF-16 first).
JSCValue* page_string(JSCContext* context, std::string_view text) {
    // The string is copied while it is made; the bytes need not outlive this call.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, std::string_view text) {
    JSCValue* value = page_string(context, text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// Gives the page its answer: a long one is kept, and the reply names how many parts it has and
// the token the bridge asks for them with (scripts::long_answer); a short one goes whole.
void return_answer(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
    if (!AnswerParts::is_long(text)) {
        reply_with(reply, context, text);
        return;
    }
    // With 3 parts and the token "ab", the reply is the marker followed by "3:ab". The page then
    // fetches the parts through return_answer_part.
    const auto [token, parts] = shell.answer_parts().keep(std::move(text));
    reply_with(reply, context, fmt::format("{}{}:{}", scripts::long_answer, parts, token));
}

// The bridge asks for part `index` of a long answer with "token index"; an empty string says the
// answer is gone (a part is never empty).
void return_answer_part(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context,
                        std::string_view request) {
    // "ab 2" is read as token "ab" and index 2. Without a space or a number after it, nothing is
    // taken and the empty string is sent.
    const auto space = request.find(' ');
    std::size_t index = 0;
    const bool read = space != std::string_view::npos &&
                      std::from_chars(request.data() + space + 1, request.data() + request.size(), index).ec ==
                          std::errc();
    auto part = read ? shell.answer_parts().take(std::string(request.substr(0, space)), index) : std::nullopt;
    reply_with(reply, context, part.value_or(std::string_view()));
}

// What must outlive on_script_message when a command answers later. Both members are counted
// references, released together with the record once the reply is sent.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Receives one page call as "name\nargs" and returns TRUE because the reply is given here or later
// through `deliver`. Requests for parts of a long answer are served at once; other names go to a
// shell facility or to the command hook.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    // The handler exists only in the top frame's isolated world; the page shown must be ours too.
    if (!shell->shows_app_page() || !jsc_value_is_string(value)) {
        reply_with(reply, jsc_value_get_context(value),
                   answer_text(false, "\"the command channel is only open to the application's own page\""));
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string message = raw ? raw : "";
    g_free(raw);
    // Only the first line break separates, so the arguments may contain more of them. A message
    // without one is all name, and its arguments become "{}".
    auto cut = message.find('\n');
    std::string name = message.substr(0, cut);
    std::string args = cut == std::string::npos ? "{}" : message.substr(cut + 1);
    // These arguments are "token index" rather than JSON, and the reply is a bare piece of text
    // without the ok/value wrapping, so this cannot go through `deliver`.
    if (name == scripts::answer_part_request) {
        return_answer_part(*shell, reply, jsc_value_get_context(value), args);
        return TRUE;
    }

    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // Must be called exactly once: the call frees `pending`, so a second would use freed memory,
    // and without a call the page would wait forever.
    Reply deliver = [shell, pending](bool ok, std::string json) {
        // Written out on the thread that answered: a task's long answer costs the window nothing.
        GtkShell::run_on_main([shell, pending, text = answer_text(ok, json)]() mutable {
            // The JavaScript context and the reply belong to the main thread, so they are used and
            // released only inside this closure.
            return_answer(*shell, pending->reply, pending->context, std::move(text));
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
            delete pending;
        });
    };
    if (name.starts_with("plugin:")) {
        shell->call_facility(name, args, std::move(deliver));
    } else if (shell->hooks().invoke) {
        // The hook receives a strong reference, with which it can keep the shell alive while a
        // command runs.
        shell->hooks().invoke(shell->shared_from_this(), name, args, std::move(deliver));
    } else {
        deliver(false, "\"no command handler\"");
    }
    return TRUE;
}

// Puts the two halves of the bridge into the top frame of app pages before their own scripts run.
// The message handler is registered for the isolated world only, so page code cannot post to it
// directly and has to go through the isolated script.
void install_bridge(GtkShell& shell, WebKitUserContentManager* manager) {
    // A null-terminated list of address patterns; a page from elsewhere gets neither script.
    const gchar* allow[] = {"quellora://app/*", nullptr};
    WebKitUserScript* isolated = webkit_user_script_new_for_world(
        scripts::isolated, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        scripts::isolated_world, allow, nullptr);
    WebKitUserScript* page = webkit_user_script_new(scripts::main_world, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, isolated);
    webkit_user_content_manager_add_script(manager, page);
    webkit_user_script_unref(isolated);
    webkit_user_script_unref(page);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, scripts::handler_name,
                                                                           scripts::isolated_world);
    // The part after "::" must equal scripts::handler_name, or the messages never reach
    // on_script_message.
    g_signal_connect(manager, "script-message-with-reply-received::quellora", G_CALLBACK(on_script_message), &shell);
}

// Only the exact value "1" turns automation on; "true" or an empty value does not.
bool automation_requested() {
    const char* value = std::getenv("QUELLORA_AUTOMATION");
    return value && std::string_view(value) == "1";
}

}  // namespace

bool is_app_uri(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(config::app_origin) + "/");
}

// Builds the context, the bridge and the settings before the view, and loads the page last, so
// that schemes, scripts and policy are in place for the first request. The view is returned with
// GTK's floating reference, which the container it is added to takes over.
WebKitWebView* create_web_view(GtkShell& shell) {
    const bool automation = automation_requested();
    WebKitWebContext* context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure, the schemes are not blocked as mixed content; with CORS enabled, the
    // page can make cross-origin requests to them.
    for (std::string_view scheme : {config::app_scheme, config::local_file_scheme}) {
        const std::string s(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    // The reader holds the shell weakly, because previews may still be in the making on other
    // threads when the window is gone. It then finds no owner and returns nothing instead of
    // keeping the shell alive.
    auto previews = std::make_shared<MediaPreviews>(
        [weak = shell.weak_from_this()](std::string_view media_id,
                                        types::PreviewRead read) -> std::optional<types::StoredPreview> {
            const auto owner = weak.lock();
            if (!owner || !owner->hooks().stored_preview) return std::nullopt;
            return owner->hooks().stored_preview(*owner, media_id, read);
        });
    auto* app_scheme = new AppScheme{&shell, std::move(previews)};
    // The context owns the record and deletes it through this last argument.
    webkit_web_context_register_uri_scheme(context, std::string(config::app_scheme).c_str(), serve_app_page,
                                           app_scheme, [](gpointer data) { delete static_cast<AppScheme*>(data); });
    // No destroy function here: the shell is only borrowed.
    webkit_web_context_register_uri_scheme(context, std::string(config::local_file_scheme).c_str(), serve_local_file,
                                           &shell, nullptr);

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    install_bridge(shell, manager);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page draws a 2D interface; skipping GPU compositing saves tens of megabytes.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // Automation needs both this permission on the context and the matching property on the view
    // below.
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             auto* shell = static_cast<GtkShell*>(data);
                             // The driver compares this name and version with the browser its
                             // client asked for.
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, shell->context().product_name.c_str());
                             const auto& v = shell->context().version;
                             webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                                                 static_cast<guint64>(v.minor),
                                                                 static_cast<guint64>(v.patch));
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                                  // The session is given the existing view rather than
                                                  // a new one, so tests drive the real window.
                                                  return static_cast<GtkShell*>(d)->web_view();
                                              }),
                                              shell);
                         }),
                         &shell);
    }

    // The context, the content manager and the automation flag can be set only during
    // construction, hence g_object_new with properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              manager, "settings", settings, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    // The view holds its own references now, so these three live as long as it needs them.
    g_object_unref(settings);
    g_object_unref(manager);
    g_object_unref(context);

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
    // Returning null refuses each new window, such as one from window.open().
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // Under automation, closing the view ends the program, so a test session can shut it down.
    if (automation) {
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             static_cast<GtkShell*>(data)->exit(0);
                         }),
                         &shell);
    }
    const std::string start = std::string(config::app_origin) + "/" + std::string(shell.context().window.page);
    webkit_web_view_load_uri(view, start.c_str());
    return view;
}

}  // namespace quellora::shell
