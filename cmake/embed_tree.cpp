// Build tool: writes a C++ source that holds every file under a directory, keyed by its path
// relative to that directory with a leading "/" ("/assets/index.js"). Used to compile the built
// web interface into the executable.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: embed_tree OUTPUT.cpp FUNCTION DIRECTORY\n");
        return 2;
    }
    const fs::path output = argv[1];
    const std::string function = argv[2];
    const fs::path root = argv[3];
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated at build time from " << root.filename().string() << "; do not edit.\n"
        << "#include <span>\n#include \"util/embedded.hpp\"\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out << "const char data_" << i << "[] =\n\"";
        std::size_t column = 0;
        for (unsigned char c : bytes) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);  // octal escapes never swallow the next digit
            out << buf;
            if (++column == 40) {
                out << "\"\n\"";
                column = 0;
            }
        }
        out << "\";\n";
    }
    out << "}\nnamespace quellora::embedded {\nstd::span<const File> " << function << "() {\n";
    if (files.empty()) {
        out << "    return {};\n";
    } else {
        out << "    static const File files[] = {\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string key = "/" + fs::relative(files[i], root).generic_string();
            out << "        {\"" << key << "\", std::string_view(data_" << i << ", sizeof data_" << i << " - 1)},\n";
        }
        out << "    };\n    return files;\n";
    }
    out << "}\n}  // namespace quellora::embedded\n";

    const std::string text = out.str();
    std::ifstream existing(output, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (old == text) return 0;
    std::ofstream(output, std::ios::binary) << text;
    return 0;
}
