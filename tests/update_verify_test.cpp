// Update file verification against keys and signatures made at test time by the minisign program,
// with the strict base64 and UTF-8 decoders whose texts reach the user.
#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "delivery/updates/update_verify.hpp"
#include "support/file_text.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace quellora::updates {
namespace {

namespace fs = std::filesystem;
using test_support::MinisignKeys;
using test_support::TempDir;
using test_support::base64_text;
using test_support::write_file;

// The error text of `verify`, "" on success.
std::string outcome(const std::function<void()>& verify) {
    // Only AppError becomes text. Any other exception passes through and fails the test, so it
    // cannot be mistaken for an expected message.
    try {
        verify();
        return "";
    } catch (const AppError& e) {
        return e.display();
    }
}

// Signs files with one of two key pairs and verifies them against the public key of the first, so
// other_keys plays the wrong signer. Each record is correct when made; a test then changes the
// file or the record and looks at the text that comes out.
class UpdateVerify : public ::testing::Test {
protected:
    // The members are built before this body runs, so both key objects receive their paths before
    // these lines have made the folders.
    UpdateVerify() {
        fs::create_directories(dir / "keys");
        fs::create_directories(dir / "other-keys");
    }

    // A file named `name` holding `bytes`, signed by `signer`, and its correct record.
    DownloadFile signed_file(const std::string& name, const std::string& bytes, const MinisignKeys& signer) {
        const fs::path path = dir / name;
        write_file(path, bytes);
        // Size, digest and signature describe the file as it is at this moment, so the file must
        // be written first, and any later change to it no longer matches the record.
        return {name, "https://127.0.0.1/" + name, bytes.size(), catalog::sha256_file(path), signer.sign(path)};
    }

    std::string verify(const std::string& name, const DownloadFile& record) {
        // The file is found by the name passed in, not by the one in the record, which lets a test
        // make the two differ.
        return outcome([&] { verify_file(dir / name, record, keys.public_key()); });
    }

    // Declared first because both key objects take their paths from it.
    TempDir dir;
    MinisignKeys keys{dir / "keys"};
    MinisignKeys other_keys{dir / "other-keys"};
};

TEST_F(UpdateVerify, SizeDigestAndSignatureTable) {
    const std::string payload = "engine payload bytes\n";
    const std::string mismatch = "Update size or checksum verification failed";
    struct Case {
        const char* name;
        // A function, so that the files are made and altered only when the case has its turn.
        std::function<std::string()> run;
        std::string expected;
    };
    // Where a case removes the file and still gets a signature error, that check came before the
    // file was read. The cases use different file names so that they do not disturb each other.
    const std::vector<Case> cases = {
        {"valid", [&] { return verify("a.bin", signed_file("a.bin", payload, keys)); }, ""},
        {"empty file", [&] { return verify("empty.bin", signed_file("empty.bin", "", keys)); }, ""},
        {"one byte extra",
         [&] {
             auto record = signed_file("b.bin", payload, keys);
             // The record still says 21 bytes and the file now has 22. Size and digest failures
             // share one message.
             write_file(dir / "b.bin", payload + "x");
             return verify("b.bin", record);
         },
         mismatch},
        {"wrong digest",
         [&] {
             auto record = signed_file("c.bin", payload, keys);
             // Swapping the first digit between 0 and 1 always changes it and keeps the digest
             // well-formed, so the comparison is what fails and not the format.
             record.sha256[0] = record.sha256[0] == '0' ? '1' : '0';
             return verify("c.bin", record);
         },
         mismatch},
        {"upper-case digest",
         [&] {
             auto record = signed_file("d.bin", payload, keys);
             // The digest is the same number, but it is compared as text and only lower case
             // matches. The cast is needed because toupper is undefined for negative char values.
             for (char& ch : record.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return verify("d.bin", record);
         },
         mismatch},
        {"another key, file missing",
         [&] {
             auto record = signed_file("e.bin", payload, other_keys);
             fs::remove(dir / "e.bin");
             return verify("e.bin", record);
         },
         "The signature was created with a different key than the one provided"},
        {"legacy signature, file missing",
         [&] {
             auto record = signed_file("f.bin", payload, keys);
             record.signature = keys.sign(dir / "f.bin", "", true);
             fs::remove(dir / "f.bin");
             return verify("f.bin", record);
         },
         "Streamed verification supports only prehashed signatures, not legacy ones"},
        {"altered trusted comment",
         [&] {
             auto record = signed_file("g.bin", payload, keys);
             std::string text = keys.signature_text(dir / "g.bin");
             // Puts a 9 in front of the time and leaves the file's own signature alone. Minisign
             // signs the trusted comment too, so the change is noticed.
             text.replace(text.find("timestamp:"), 10, "timestamp:9");
             record.signature = base64_text(text);
             return verify("g.bin", record);
         },
         "Update signature verification failed: The signature verification failed"},
        {"signature of another role's file",
         [&] {
             auto record = signed_file("engine.manifest", payload, keys);
             // Bytes, size, digest and key all fit after the renaming. Only the file name inside
             // the signed comment shows that the signature belongs to another file.
             fs::rename(dir / "engine.manifest", dir / "part-000");
             record.name = "part-000";
             return verify("part-000", record);
         },
         "Update signature verification failed: the signature was made for the file engine.manifest"},
        {"comment without a file field",
         [&] {
             auto record = signed_file("h.bin", payload, keys);
             // A trusted comment that names no file leaves nothing to compare, and the file is
             // accepted under its own name.
             record.signature = keys.sign(dir / "h.bin", "release 0.4.0");
             return verify("h.bin", record);
         },
         ""},
        {"line break in the base64",
         [&] {
             auto record = signed_file("i.bin", payload, keys);
             // The message gives the byte value and its position: a line break is 10 and was
             // inserted at index 8. White space is not skipped.
             record.signature.insert(8, "\n");
             return verify("i.bin", record);
         },
         "Invalid symbol 10, offset 8."},
        {"signature text not UTF-8",
         [&] {
             auto record = signed_file("j.bin", payload, keys);
             // "untrusted comment: " is 19 bytes long, so the bad byte has index 19. It announces
             // a two-byte character, but "(" cannot continue one.
             record.signature = base64_text("untrusted comment: \xC3(\n");
             return verify("j.bin", record);
         },
         "invalid utf-8 sequence of 1 bytes from index 19"},
        {"not a signature",
         [&] {
             auto record = signed_file("k.bin", payload, keys);
             // The lines have the right shape, but the second decodes to only two bytes, far too
             // few for a signature.
             record.signature = base64_text("untrusted comment: x\nRWQ=\n");
             return verify("k.bin", record);
         },
         "Invalid encoding in minisign data"},
        {"missing file",
         [&] {
             auto record = signed_file("l.bin", payload, keys);
             // The key and signature format are in order here, so the check gets as far as the
             // file, and its absence is what is reported.
             fs::remove(dir / "l.bin");
             return verify("l.bin", record);
         },
         "I/O error: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST_F(UpdateVerify, KeyTextIsCheckedFirst) {
    const auto record = signed_file("a.bin", "x", keys);
    // The file and its record stay correct, so each error below comes from the key text alone.
    const auto with_key = [&](const std::string& key) { return outcome([&] { verify_file(dir / "a.bin", record, key); }); };
    EXPECT_EQ(with_key(""), "Invalid encoding in minisign data");
    // The symbol number is the character code, 37 for the percent sign.
    EXPECT_EQ(with_key("%%%%"), "Invalid symbol 37, offset 0.");
    // The base64 is valid, but it decodes to the first three bytes of a four-byte character, so
    // the UTF-8 step is the one that fails.
    EXPECT_EQ(with_key(base64_text("\xF0\x9F\x98")), "incomplete utf-8 byte sequence from index 0");
    EXPECT_EQ(with_key(other_keys.public_key()), "The signature was created with a different key than the one provided");
}

TEST(StrictDecoders, Base64Table) {
    struct Case {
        const char* text;
        std::string result;  // decoded bytes, or the error text
    };
    // Bits left over in the last symbol must be zero: R has the value 17, binary 010001, and
    // "YR==" uses only its first two bits, so the final 1 is refused. Without this rule "YQ==" and
    // "YR==" would both mean "a". The URL alphabet, white space and text after the padding are
    // refused too.
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YQ", "Invalid padding"},
        {"YQ=", "Invalid padding"},
        {"YWJj====", "Invalid padding"},
        {"YWJjZ", "Invalid input length: 5"},
        {"YR==", "Invalid last symbol 82, offset 1."},
        {"YWJ=", "Invalid last symbol 74, offset 2."},
        {"Y Q==", "Invalid symbol 32, offset 1."},
        {"YQ==YQ==", "Invalid symbol 89, offset 4."},
        {"Y-_=", "Invalid symbol 45, offset 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(base64::decode(c.text), c.result);
        } catch (const std::invalid_argument& e) {
            // Depending on the case, result holds the decoded bytes or the message. Since no
            // decoded text in the table looks like a message, the two cannot be confused.
            EXPECT_EQ(e.what(), c.result);
        }
    }
}

TEST(StrictDecoders, Utf8ErrorTable) {
    struct Case {
        std::string bytes;
        std::optional<std::string> error;
    };
    // The byte count covers the part that began correctly: E2 82 followed by "(" is two bad bytes.
    // The same two bytes at the end of the text are incomplete instead, because more input could
    // still finish the character. C0 can never start a character, so it is wrong by itself.
    const Case cases[] = {
        {"plain \xC3\xA9 text", std::nullopt},
        {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"ab\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(utf8::first_error(c.bytes), c.error);
    }
}

}  // namespace
}  // namespace quellora::updates
