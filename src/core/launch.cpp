/*
 * Turns the argument list into a ParsedArguments. Raw system strings are first made valid UTF-8,
 * then one pass over them sets flags and option values and hands everything else to push_file,
 * which makes names absolute against the given folder. The working_directory functions supply that
 * folder.
 */
#include "core/launch.hpp"

#include <cstdlib>
#include <system_error>

#include "util/utf8.hpp"

namespace quellora::launch {

namespace {

bool is_blank(const std::string& text) { return utf8::trim(utf8::decode_lossy(text)).empty(); }

}  // namespace

void push_file(LaunchIntent& intent, const std::string& arg, const std::filesystem::path& working_dir) {
    // Arguments past kMaxFiles are dropped silently, and a name made up of blanks counts as no
    // file.
    if (intent.files.size() >= kMaxFiles || arg.empty() || is_blank(arg)) return;
    std::filesystem::path path(arg);  // as passed: a leading space stays part of the name
    if (!path.is_absolute()) path = working_dir / path;
    intent.files.push_back(utf8::decode_lossy(path.native()));
}

ParsedArguments parse_arguments(const std::vector<std::string>& args, const std::filesystem::path& working_dir) {
    ParsedArguments parsed;
    LaunchIntent& intent = parsed.intent;
    bool rest_are_files = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (rest_are_files) {
            push_file(intent, arg, working_dir);
            continue;
        }
        const bool has_value = i + 1 < args.size();
        if (arg == "--") {
            // From here on a name such as "-x.png" is taken as a file instead of being dropped as
            // an unknown option.
            rest_are_files = true;
        } else if (arg == "--preset") {
            if (!has_value) continue;
            // The value is consumed even when it is then refused: "--preset fast a.png" leaves the
            // preset unset and adds just a.png, not a file called "fast".
            std::string value = utf8::ascii_lower(args[++i]);
            if (value == "quick" || value == "best") intent.preset = std::move(value);
        } else if (arg == "--recipe") {
            if (!has_value) continue;
            std::string_view trimmed = utf8::trim(args[++i]);
            if (!trimmed.empty()) intent.recipe = std::string(utf8::cut_scalars(trimmed, kMaxRecipeChars));
        } else if (arg == "--auto-start") {
            intent.auto_start = true;
        } else if (arg == "--smoke-test") {
            parsed.smoke_test = true;
        } else if (arg == "--headless-smoke-test") {
            parsed.headless_smoke_test = true;
        } else if (arg == "--install-integrations") {
            parsed.integration_action = IntegrationAction::Install;
        } else if (arg == "--uninstall-integrations") {
            // Install and uninstall share one field, so the later flag wins.
            parsed.integration_action = IntegrationAction::Uninstall;
        } else if (arg.empty() || arg.starts_with("-")) {
            // Unknown options, including the "-psn_…" process serial number some launchers add.
        } else {
            push_file(intent, arg, working_dir);
        }
    }
    return parsed;
}

std::filesystem::path working_directory(const std::optional<std::filesystem::path>& current, const char* pwd) {
    if (current) return *current;
    // A relative or empty PWD is passed over, since it would itself need a folder to be resolved
    // against.
    if (pwd && pwd[0] == '/') return pwd;
    return ".";
}

std::filesystem::path working_directory() {
    // The error_code overload reports a deleted working folder through ec instead of throwing,
    // which lets the PWD fallback take over.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return working_directory(ec ? std::nullopt : std::optional(std::move(cwd)), std::getenv("PWD"));
}

ParsedArguments parse_os_arguments(const std::vector<std::string>& args, const std::filesystem::path& working_dir) {
    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (const std::string& arg : args) texts.push_back(utf8::decode_lossy(arg));
    return parse_arguments(texts, working_dir);
}

}  // namespace quellora::launch
