#pragma once
// A minisign key pair made at test time by the minisign program, and signatures of test files in
// the base64 text form that release manifests carry. No key is ever stored in the repository.
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/file_text.hpp"

namespace quellora::test_support {

// The base64 text (standard alphabet, padded) of `bytes`.
inline std::string base64_text(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

class MinisignKeys {
public:
    // `dir` must exist and hold no other keys; its path needs no shell quoting (temporary folders).
    explicit MinisignKeys(std::filesystem::path dir) : dir_(std::move(dir)) {
        run("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string());
    }

    // The public key file's text, base64-encoded as the update configuration holds it.
    std::string public_key() const { return base64_text(read_file(dir_ / "key.pub")); }

    // The signature file's text for `file`, base64-encoded. An empty `trusted_comment` keeps the
    // signer's default ("timestamp:…\tfile:NAME\thashed"); `legacy` signs the raw data ("Ed").
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment = "", bool legacy = false) const {
        return base64_text(signature_text(file, trusted_comment, legacy));
    }
    std::string signature_text(const std::filesystem::path& file, const std::string& trusted_comment = "",
                               bool legacy = false) const {
        const auto out = dir_ / "last.minisig";
        std::string command = "minisign -S -s " + (dir_ / "key.sec").string() + " -m " + file.string() + " -x " + out.string();
        if (legacy) command += " -l";
        if (!trusted_comment.empty()) command += " -t '" + trusted_comment + "'";
        run(command);
        return read_file(out);
    }

private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
            throw std::runtime_error("minisign failed: " + command);
    }
    std::filesystem::path dir_;
};

}  // namespace quellora::test_support
