#pragma once
// The application configuration the shell is built from: identity, the one window, the page's
// content security policy and the permission grants of the page. All of it is fixed at build time.
#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellora::config {

inline constexpr std::string_view product_name = "Quellora";
inline constexpr std::string_view version = QUELLORA_VERSION;
inline constexpr std::string_view identifier = "com.quellora.desktop.raza";
inline constexpr std::string_view package_name = "quellora-next";
inline constexpr std::string_view package_description = "Quellora desktop control plane";
inline constexpr std::string_view package_author = "Mara Lindqvist";

// The schemes the web view uses: the embedded page, and local files admitted at run time.
inline constexpr std::string_view app_scheme = "quellora";
inline constexpr std::string_view app_origin = "quellora://app";
inline constexpr std::string_view local_file_scheme = "asset";
inline constexpr std::string_view local_file_origin = "asset://localhost";
// The command channel is a script-message handler; this origin only names it in the policy.
inline constexpr std::string_view command_channel_origin = "ipc://localhost";
inline constexpr std::string_view dev_server_origin = "http://localhost:5173";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = product_name;
    std::uint32_t width = 1380;  // logical pixels, inner size
    std::uint32_t height = 860;
    std::uint32_t min_width = 880;
    std::uint32_t min_height = 640;
    bool centered = true;
    bool resizable = true;
    bool file_drop = true;
};

inline constexpr WindowConfig main_window{};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
};

// Strict "MAJOR.MINOR.PATCH[-PRE]" reading; throws std::invalid_argument.
SemanticVersion parse_version(std::string_view text);

// The policy sent with every response of the app scheme; `development` admits the dev server.
std::string content_security_policy(bool development = false);

// One shell facility the page may use, and the operations granted in it.
struct Grant {
    std::string_view facility;
    std::span<const std::string_view> operations;
};

// Whether the page of the window "main" may call `operation` of `facility`.
bool is_granted(std::string_view facility, std::string_view operation) noexcept;

struct AppContext {
    std::string product_name;
    SemanticVersion version;
    std::string identifier;
    WindowConfig window;
    std::string csp;
    std::string dev_csp;
};

// Builds the context on a helper thread with an 8 MiB stack. A thread that cannot be created, or a
// context that cannot be built, ends the process (the latter with exit status 101).
AppContext compiled_context();

}  // namespace quellora::config
