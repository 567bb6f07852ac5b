/*
 * Checks how catalog records are read from JSON and written back: defaults for absent keys, the
 * exact wording of refusals, and round trips that must give an equal record. The model tests start
 * from one minimal text and change a single key or insert one, so that a failure points at that
 * key. The video model and the whole manifest are then read in the same way. Manifest errors are
 * expected as AppError, while a bad single record surfaces as a json error.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "delivery/models/catalog.hpp"
#include "support/read_error.hpp"

using namespace quellora;
using catalog::CatalogModel;
using catalog::CatalogVideoModel;
using test_support::read_error;

namespace {

// A CatalogModel object holding only its required keys.
std::string required_model(const std::string& override_key = "", const std::string& override_value = "") {
    // Values are chosen to be telling later: memory_factor is the integer 1 although the field is
    // a float, and optional keys such as installed or fixes are left out.
    json::Value v = json::parse(R"({"model_id":"m","name":"n","filename":"f.pth","description":"d","size_bytes":1,
        "sha256":"00","download_url":"https://x/f","architecture":"a","native_scale":4,"purposes":["photo"],
        "quality_tier":1,"speed_tier":1,"recommended_halo":16,"source_url":"https://x","license_name":"MIT",
        "license_url":"","author":"me","memory_factor":1,"time_factor":0.5,"speed_factor":0.65,"vram_estimate_mb":10,
        "pair_with":"","commercial_use_status":"unclear","automated_download_allowed":true,
        "redistribution_allowed":false,"attribution_required":true,"terms_acceptance_required":false,
        "engine_id":"e","support_tier":"labs"})");
    // No key leaves the text as it is, a key without a value removes that key, and a key with a
    // value replaces it. The value is parsed as JSON, so "-1" becomes a number and a string would
    // need its own quotes.
    if (!override_key.empty()) {
        if (override_value.empty()) {
            v.erase(override_key);
        } else {
            v[override_key] = json::parse(override_value);
        }
    }
    // Compact text starts with "{" directly followed by the first key, which is why the tests can
    // insert another pair at position 1.
    return json::to_compact(v);
}

}  // namespace

TEST(CatalogRecords, OptionalKeysTakeTheirDefaults) {
    auto m = json::from_text<CatalogModel>(required_model());
    EXPECT_EQ(m.rights_status, "");
    EXPECT_TRUE(m.fixes.empty());
    EXPECT_FALSE(m.installed);
    EXPECT_FALSE(m.installed_path);
    // This tests that the optional holds no value, not that it holds false. The difference shows
    // in writing: unset becomes null, and the false assigned further down becomes false.
    EXPECT_FALSE(m.commercial_use_allowed);
    EXPECT_DOUBLE_EQ(m.memory_factor, 1.0);
    const std::string written = json::compact(m);
    EXPECT_NE(written.find(R"("commercial_use_allowed":null)"), std::string::npos);
    // The integer 1 comes back as 1.0, so a float keeps its decimal point in the written form, and
    // the three factors keep their order.
    EXPECT_NE(written.find(R"("memory_factor":1.0,"time_factor":0.5,"speed_factor":0.65)"), std::string::npos);
    // An unset path is left out altogether, unlike the unset permission above, which is written as
    // null.
    EXPECT_EQ(written.find("installed_path"), std::string::npos);
    // Far more keys than were read, because defaulted fields are written too.
    EXPECT_EQ(json::parse(written).size(), 37u);

    m.installed = true;
    m.installed_path = "/models/f.pth";
    m.commercial_use_allowed = false;
    const std::string with_path = json::compact(m);
    EXPECT_TRUE(with_path.ends_with(R"("installed":true,"installed_path":"/models/f.pth"})"));
    EXPECT_NE(with_path.find(R"("commercial_use_allowed":false)"), std::string::npos);
    EXPECT_EQ(json::from_text<CatalogModel>(with_path), m);
}

// Each text has one defect, and the whole message is compared. 4294967296 is one more than the
// largest u32, so it is refused by value, while 4.5 is refused by type.
TEST(CatalogRecords, ReaderRefusals) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {required_model("pair_with"), "missing field `pair_with`"},
        {required_model("size_bytes", "-1"), "invalid value: integer `-1`, expected u64"},
        {required_model("native_scale", "4.5"), "invalid type: floating point `4.5`, expected u32"},
        {required_model("quality_tier", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {required_model("author", "null"), "invalid type: null, expected a string"},
        {required_model().insert(1, R"("name":"n",)"), "duplicate field `name`"},
        {"7", "invalid type: integer `7`, expected struct CatalogModel"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<CatalogModel>(c.text), c.error) << c.text;
    // A float field accepts an integer; a repeated unknown key is skipped.
    EXPECT_NO_THROW(json::from_text<CatalogModel>(required_model().insert(1, R"("x":1,"x":2,)")));
}

// The last two keys of the text, redistribution_allowed and attribution_required, are the ones the
// record does not know.
TEST(CatalogRecords, VideoModelSkipsUnknownKeysAndRoundTrips) {
    const std::string text = R"({"model_id":"v","name":"n","description":"d","family":"fam","engine_kind":"k",
        "files":[{"role":"dit","filename":"a","size_bytes":5,"sha256":"AB","download_url":"https://x/a"}],
        "license_name":"l","license_url":"https://l","author":"a","source_url":"https://s","min_unified_memory_gb":16,
        "min_vram_gb":12,"temporal_window":9,"temporal_overlap":2,"commercial_use_allowed":true,
        "automated_download_allowed":true,"terms_acceptance_required":false,"engine_id":"e","support_tier":"labs",
        "redistribution_allowed":false,"attribution_required":true})";
    auto v = json::from_text<CatalogVideoModel>(text);
    EXPECT_EQ(v.total_size_bytes, 0u);
    const std::string written = json::compact(v);
    EXPECT_EQ(written.find("redistribution_allowed"), std::string::npos);
    // More than the 19 other keys of the text, since defaulted fields such as total_size_bytes are
    // written as well.
    EXPECT_EQ(json::parse(written).size(), 21u);
    EXPECT_EQ(json::from_text<CatalogVideoModel>(written), v);
    // 13 is the length of `"role":"dit",` with its comma, so the file entry stays valid JSON and
    // lacks just its role.
    EXPECT_THROW(json::from_text<CatalogVideoModel>(std::string(text).replace(text.find("\"role\":\"dit\","), 13, "")),
                 json::Error);
}

// The three texts fail in different ways: an object that never closes, a missing video_models key,
// and text after the end of the document.
TEST(CatalogRecords, ManifestReadErrorsAreJsonErrors) {
    for (const char* bad : {"{", R"({"schema_version":2,"catalog_revision":"r","models":[]})",
                            R"({"schema_version":2,"catalog_revision":"r","models":[],"video_models":[]} x)"}) {
        try {
            catalog::read_manifest(bad);
            // Reached only when the read did not throw, so an accepted bad text counts as a
            // failure.
            ADD_FAILURE() << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Json);
            EXPECT_EQ(std::string(e.what()).rfind("invalid JSON: ", 0), 0u);
        }
    }
    const auto manifest = catalog::built_in();
    EXPECT_EQ(catalog::read_manifest(json::compact(manifest)), manifest);
    // Indentation must make no difference: both layouts read back to an equal manifest.
    EXPECT_EQ(catalog::read_manifest(json::indented(manifest)), manifest);
}
