// The registered commands, in the order of the command reference. Each entry binds its values in
// table order (state, handle, then the named arguments) before its body runs.
#include "commands/dispatcher.hpp"
#include "commands/media_selection.hpp"
#include "json/record.hpp"

namespace quellora::commands {

namespace {

const Command kCommands[] = {
    {"scan_media_folder", Runs::Sync,
     [](const Context&, const Arguments& args) {
         const std::string path = args.text("path");
         return json::compact(scan_media_folder(path));
     }},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace quellora::commands
