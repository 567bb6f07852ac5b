#pragma once
// The command line: files to enhance plus a few options, and the flags of the windowless modes.
// A request of the program's own start is queued by the setup step; one handed over by a second
// start reaches the running instance through enqueue_launch_intent (app/startup.hpp).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quellora {

struct LaunchIntent {
    std::vector<std::string> files;  // absolute paths, command-line order
    std::optional<std::string> preset;  // "quick" or "best"
    std::optional<std::string> recipe;  // a recipe name as typed (trimmed, ≤ 60 characters)
    bool auto_start = false;

    bool empty() const noexcept { return files.empty() && !preset && !recipe && !auto_start; }
};

enum class IntegrationAction { None, Install, Uninstall };

struct ParsedArguments {
    LaunchIntent intent;
    bool smoke_test = false;
    bool headless_smoke_test = false;
    IntegrationAction integration_action = IntegrationAction::None;
};

namespace launch {

inline constexpr std::size_t kMaxFiles = 10000;
inline constexpr std::size_t kMaxRecipeChars = 60;

// Parses argument texts (program name excluded); never fails: unknown options and unusable values
// are dropped.
ParsedArguments parse_arguments(const std::vector<std::string>& args, const std::filesystem::path& working_dir);
// The same for raw operating-system strings: invalid UTF-8 becomes U+FFFD first.
ParsedArguments parse_os_arguments(const std::vector<std::string>& args, const std::filesystem::path& working_dir);
// Appends `arg` as an absolute path unless the list is full or the argument is blank.
void push_file(LaunchIntent& intent, const std::string& arg, const std::filesystem::path& working_dir);

// The folder that relative file names of a start are resolved against: the process's working
// directory (`current`) when it could be read, else the caller's absolute $PWD (a folder deleted
// under the caller, perhaps made again, still has its name there), else ".".
std::filesystem::path working_directory(const std::optional<std::filesystem::path>& current, const char* pwd);
// The same for this process.
std::filesystem::path working_directory();

}  // namespace launch


}  // namespace quellora

template <>
struct quellora::json::Schema<quellora::LaunchIntent> {
    static constexpr std::string_view name = "LaunchIntent";
    static constexpr std::array fields{
        json::field<&LaunchIntent::files>("files"),
        json::field<&LaunchIntent::preset>("preset"),
        json::field<&LaunchIntent::recipe>("recipe"),
        json::field<&LaunchIntent::auto_start>("auto_start"),
    };
};
