#pragma once
// The whole life of the quellora-raza process: the windowless modes, else the desktop shell.

namespace quellora::app {

// Serves the command-line modes that need no window, or runs the windowed application until it
// exits. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace quellora::app
