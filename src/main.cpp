#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"

int main(int argc, char** argv) {
    const int code = quellora::app::run(argc, argv);
    // Engine reader threads and watchers may still be running: end without tearing down statics
    // under them.
    std::fflush(nullptr);
    std::_Exit(code);
}
