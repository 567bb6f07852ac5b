// Release contracts as manifests carry them, their validation against the build's configuration,
// and the version ordering the update check relies on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/error.hpp"
#include "delivery/updates/release_contract.hpp"
#include "delivery/updates/semver.hpp"

namespace quellora::updates {
namespace {

// 64 lower-case hex digits, the form of digest that validation accepts.
const std::string kDigest(64, 'a');
constexpr const char* kTarget = "linux-x86_64-cuda-native";

// Backend, engine id and kind agree with contract() below; if one side changes alone, the cases
// that expect success start to fail.
UpdateConfig config() { return {"key", "https://127.0.0.1/u", "cuda", "engine-a", "native"}; }

// A contract that passes validation on the beta channel as it stands, so a case needs to change
// only what it is about.
ReleaseContract contract() {
    ReleaseContract c;
    c.channel = "beta";
    c.backend = "cuda";
    c.kind = "native";
    c.protocol = 1;
    c.engine_id = "engine-a";
    c.size = 100;
    c.unpacked_size = 200;
    c.sha256 = kDigest;
    return c;
}

// The defaults give the smallest acceptable package, one part of 10 bytes. Cases raise the part
// count or the part size to cross a single limit at a time.
EngineUpdate engine(std::string id, std::size_t parts = 1, std::uint64_t part_size = 10) {
    EngineUpdate e;
    e.id = std::move(id);
    e.manifest = {"engine.manifest", "https://127.0.0.1/m", 100, kDigest, "sig"};
    for (std::size_t i = 0; i < parts; ++i) e.parts.push_back({fmt::format("part-{}", i), "https://127.0.0.1/p", part_size, kDigest, "sig"});
    return e;
}

// The contract read from a manifest whose target entry holds `quellora_json`; the error text or "".
std::string read_outcome(const std::string& quellora_json, ReleaseContract* out = nullptr) {
    // Doubled braces are literal ones in a format string. The contract text is inserted unquoted,
    // so a case can pass an object, an array or null.
    const std::string manifest = fmt::format(R"({{"version":"1.0.0","platforms":{{"{}":{{"url":"u","quellora":{}}}}}}})",
                                             kTarget, quellora_json);
    try {
        const auto read = read_contract(json::parse_for_records(manifest), kTarget);
        // Written only after a successful read; on an error the caller's contract keeps its
        // defaults.
        if (out) *out = read;
        return "";
    } catch (const AppError& e) {
        // An exception of another type is not caught here and fails the calling test.
        EXPECT_EQ(e.kind(), AppError::Kind::Json);
        return e.display();
    }
}

TEST(ReleaseContract, ReadingForms) {
    // The digest "ab" is far too short, yet these cases must read: reading checks shape and number
    // ranges, and the digest's length is left to validate_contract.
    const std::string object =
        R"({"channel":"beta","backend":"cuda","kind":"native","protocol":1,"engine_id":"engine-a","size":100,)"
        R"("unpacked_size":200,"sha256":"ab","extra":[1]})";
    // An engine file in array form needs all five elements; a case below drops the signature and
    // must be refused.
    const std::string file = R"(["m","https://x/m",5,"ab","sig"])";
    struct Case {
        const char* name;
        std::string json;
        bool ok;
        bool has_engine = false;
    };
    // A contract may be an object or an array of 8 values in fixed order, with the engine as an
    // optional ninth. Cutting the last character off the object removes its closing brace, so more
    // members can be appended, repeated ones included. Known fields may not appear twice, although
    // unknown ones are ignored. The protocol 4294967296 is 2^32, one more than 32 unsigned bits
    // can hold.
    const std::vector<Case> cases = {
        {"object with an unknown key", object, true},
        {"engine null", object.substr(0, object.size() - 1) + R"(,"engine":null})", true},
        {"engine object", object.substr(0, object.size() - 1) + R"(,"engine":{"id":"e","manifest":)" + file + R"(,"parts":[]}})",
         true, true},
        {"array of 8", R"(["beta","cuda","native",1,"engine-a",100,200,"ab"])", true},
        {"array of 9 with null", R"(["beta","cuda","native",1,"engine-a",100,200,"ab",null])", true},
        {"array of 9 with an array engine", R"(["beta","cuda","native",1,"engine-a",100,200,"ab",["e",)" + file + R"(,[]]])", true,
         true},
        {"array of 10", R"(["beta","cuda","native",1,"engine-a",100,200,"ab",null,1])", false},
        {"array of 7", R"(["beta","cuda","native",1,"engine-a",100,200])", false},
        {"size twice", object.substr(0, object.size() - 1) + R"(,"size":5})", false},
        {"engine twice", object.substr(0, object.size() - 1) + R"(,"engine":null,"engine":null})", false},
        {"missing sha256", R"({"channel":"beta","backend":"cuda","kind":"native","protocol":1,"engine_id":"e","size":1,"unpacked_size":1})",
         false},
        {"negative size", R"(["beta","cuda","native",1,"e",-1,200,"ab"])", false},
        {"fractional size", R"(["beta","cuda","native",1,"e",1.5,200,"ab"])", false},
        {"protocol above u32", R"(["beta","cuda","native",4294967296,"e",1,200,"ab"])", false},
        {"engine file of 4 elements", R"(["beta","cuda","native",1,"e",1,2,"ab",["e",["m","u",5,"ab"],[]]])", false},
        {"missing contract", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseContract read;
        const std::string error = read_outcome(c.json, &read);
        EXPECT_EQ(error.empty(), c.ok) << error;
        if (c.ok) {
            // Tells an engine given as null, which counts as absent, from one that was really
            // supplied.
            EXPECT_EQ(read.engine.has_value(), c.has_engine);
        }
        if (!c.ok) {
            EXPECT_TRUE(error.starts_with("invalid JSON: ")) << error;
        }
    }
    // The loop checks only the prefix of an error; these two lines also fix the field it names.
    // With just the channel present, the backend is the one reported.
    EXPECT_EQ(read_outcome(object.substr(0, object.size() - 1) + R"(,"size":5})"), "invalid JSON: duplicate field `size`");
    EXPECT_EQ(read_outcome(R"({"channel":"beta"})"), "invalid JSON: missing field `backend`");
}

// The expected text also fixes which check answers first. A digest of 63 characters is a mismatch,
// while one of 64 with a letter outside hex is an invalid digest. Likewise a package that is too
// large is a mismatch, but an unpacked size that is too large is invalid.
TEST(ReleaseContract, ValidationTable) {
    const std::string mismatch = "This release does not match the installed backend, channel or worker protocol";
    const std::string invalid = "Invalid update size, digest or engine identity";
    const std::string split = "Invalid split engine package";
    const std::string needs = "This release needs a different inference engine but supplies no compatible engine package";
    struct Case {
        const char* name;
        std::function<void(ReleaseContract&)> change;
        std::string expected;
        // The channel and version are arguments to the validation, not part of the contract. That
        // is why the "nightly" case sets the channel on both sides: two equal names are still
        // refused when the channel is unknown.
        std::string channel = "beta";
        std::string version = "1.2.0";
    };
    // The engine cases depend on whether the contract names the configured engine. If it does, a
    // package is optional, but one supplied must carry that id and keep within the limits, or it
    // is a bad split package. If it names another engine, a package for exactly that engine is
    // required; none, or one for a third engine, gives the "needs" text.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, ""},
        {"version not semver", [](auto&) {}, "expected MAJOR.MINOR.PATCH in version \"1.2\"", "beta", "1.2"},
        {"unknown channel", [](auto& c) { c.channel = "nightly"; }, mismatch, "nightly"},
        {"other channel", [](auto& c) { c.channel = "stable"; }, mismatch},
        {"pre-release on stable", [](auto& c) { c.channel = "stable"; }, mismatch, "stable", "1.2.0-rc.1"},
        {"pre-release on beta", [](auto&) {}, "", "beta", "1.2.0-rc.1"},
        {"build metadata on stable", [](auto& c) { c.channel = "stable"; }, "", "stable", "1.2.0+build.7"},
        {"other backend", [](auto& c) { c.backend = "Cuda"; }, mismatch},
        {"other kind", [](auto& c) { c.kind = "portable"; }, mismatch},
        {"protocol 2", [](auto& c) { c.protocol = 2; }, mismatch},
        {"empty engine id", [](auto& c) { c.engine_id.clear(); }, mismatch},
        {"size 0", [](auto& c) { c.size = 0; }, mismatch},
        {"size above 32 GiB", [](auto& c) { c.size = kMaxPackageSize + 1; }, mismatch},
        {"unpacked size 0", [](auto& c) { c.unpacked_size = 0; }, mismatch},
        {"digest of 63", [](auto& c) { c.sha256.pop_back(); }, mismatch},
        {"unpacked size above 128 GiB", [](auto& c) { c.unpacked_size = kMaxUnpackedSize + 1; }, invalid},
        {"digest not hex", [](auto& c) { c.sha256[5] = 'g'; }, invalid},
        // Verification compares with the lower-case digest, so this one could never pass it.
        {"digest in upper case", [](auto& c) { c.sha256 = std::string(64, 'A'); }, invalid},
        {"engine id with a dot", [](auto& c) { c.engine_id = "engine.a"; }, invalid},
        {"engine id of 129 bytes", [](auto& c) { c.engine_id = std::string(129, 'e'); }, invalid},
        {"own engine with a package", [](auto& c) { c.engine = engine("engine-a"); }, ""},
        {"own engine, package of 65 parts", [](auto& c) { c.engine = engine("engine-a", 65); }, split},
        {"64 parts", [](auto& c) { c.engine = engine("engine-a", 64); }, ""},
        {"part of 2^31", [](auto& c) { c.engine = engine("engine-a", 1, kMaxEnginePartSize + 1); }, split},
        {"part of 0", [](auto& c) { c.engine = engine("engine-a", 1, 0); }, split},
        {"manifest of 1 MiB", [](auto& c) { c.engine = engine("engine-a"), c.engine->manifest.size = kMaxEngineManifestSize; }, ""},
        {"manifest above 1 MiB",
         [](auto& c) { c.engine = engine("engine-a"), c.engine->manifest.size = kMaxEngineManifestSize + 1; }, split},
        // A package for another identity must never install under the configured one.
        {"own engine, foreign package", [](auto& c) { c.engine = engine("engine-x"); }, split},
        {"other engine without package", [](auto& c) { c.engine_id = "engine-b"; }, needs},
        {"other engine with its package", [](auto& c) { c.engine_id = "engine-b", c.engine = engine("engine-b"); }, ""},
        {"other engine, third package", [](auto& c) { c.engine_id = "engine-b", c.engine = engine("engine-c"); }, needs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseContract value = contract();
        c.change(value);
        // Stays empty when nothing is thrown, so an expected "" means the contract was accepted.
        std::string error;
        try {
            validate_contract(config(), c.channel, c.version, value);
        } catch (const AppError& e) {
            // Holds for the malformed version "1.2" too: the parser on its own throws
            // std::invalid_argument, but here the failure must arrive as a validation error.
            EXPECT_EQ(e.kind(), AppError::Kind::Validation);
            error = e.display();
        }
        EXPECT_EQ(error, c.expected);
    }
}

TEST(SemanticVersion, OrderingAndParsing) {
    using semver::compare;
    using semver::parse;
    // Numbers compare by value, so 0.9.9 comes before 0.10.0 and beta.2 before beta.11. A
    // pre-release sorts before its release, a numeric identifier before a textual one, and a
    // shorter list of identifiers before a longer one that begins the same way.
    const std::pair<const char*, const char*> ascending[] = {
        {"0.3.0-beta", "0.3.0"},          {"0.3.0", "0.3.1"},         {"0.9.9", "0.10.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},    {"0.3.0-beta", "0.3.0-rc"},
    };
    for (const auto& [low, high] : ascending) {
        SCOPED_TRACE(std::string(low) + " < " + high);
        EXPECT_TRUE(compare(parse(low), parse(high)) < 0);
        // Checked in both directions, so that a comparison which ignores the order of its
        // arguments cannot pass.
        EXPECT_TRUE(compare(parse(high), parse(low)) > 0);
    }
    // Build metadata takes no part in the order, so two builds of one version compare equal.
    EXPECT_TRUE(compare(parse("1.0.0+a"), parse("1.0.0+b")) == 0);
    EXPECT_EQ(parse("2.1.3-rc.1+sha.5").build, "sha.5");
    // Covers missing and surplus numbers, leading zeros, empty identifiers, a leading space or
    // "v", and an underscore. The last major number has 20 digits and exceeds the largest unsigned
    // 64-bit value, so it must be refused instead of wrapping round.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", " 1.2.3",
                            "v1.2.3", "1.2.3-a_b", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse(bad), std::invalid_argument);
    }
}

}  // namespace
}  // namespace quellora::updates
