// How the checkout builds: the page before the program that embeds it, and no test-only library
// in the shipped program.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string output_of(const std::string& command) {
    std::string text;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) text.append(chunk, n);
    return text;
}

// The program embeds whatever page exists when it is compiled (the stand-in page when none was
// built), so every make target that compiles it must build the page first. `make -n` only prints.
TEST(BuildSetup, EveryTargetThatCompilesTheProgramBuildsThePageFirst) {
    for (const std::string target : {"build", "test", "bench"}) {
        SCOPED_TRACE(target);
        const std::string plan = output_of("make -n -C '" QUELLORA_SOURCE_DIR "' " + target + " 2>&1");
        const auto page = plan.find("npm run --silent build");
        const auto program = plan.find("cmake --build");
        ASSERT_NE(program, std::string::npos) << plan;
        ASSERT_NE(page, std::string::npos) << plan;
        EXPECT_LT(page, program) << plan;
    }
}

// Only the tests' and benchmarks' local servers use the HTTP library: nothing the program is
// compiled from may be built against it.
TEST(BuildSetup, ProgramSourcesAreNotBuiltAgainstTheTestHttpLibrary) {
    std::ifstream in(QUELLORA_BINARY_DIR "/compile_commands.json");
    ASSERT_TRUE(in) << "the build writes compile_commands.json";
    const auto commands = nlohmann::json::parse(in);
    std::size_t program_sources = 0;
    for (const auto& entry : commands) {
        const std::string command = entry.contains("command") ? entry["command"].get<std::string>()
                                                               : entry["arguments"].dump();
        // The program's own objects; the tests and benchmarks compile a few sources of src/ too.
        const auto at = command.find(" -o ");
        const std::string output = at == std::string::npos ? "" : command.substr(at + 4, command.find(' ', at + 4) - at - 4);
        if (!output.starts_with("CMakeFiles/quellora_core.dir/") && !output.starts_with("CMakeFiles/quellora_shell.dir/"))
            continue;
        ++program_sources;
        const std::string file = entry.value("file", "");
        EXPECT_EQ(command.find("HTTPLIB"), std::string::npos) << file;
    }
    EXPECT_GT(program_sources, 100u);
}

}  // namespace
