// The record framework over the records of the settings document and the batch input: both
// written forms, the object and array forms on reading, and every error text.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "support/read_error.hpp"
#include "types/batch_input.hpp"
#include "types/recipe.hpp"
#include "types/settings.hpp"

using namespace quellora;
using types::Recipe;
using types::RecipeStage;
using types::StartBatchInput;
using types::UiSettings;
using test_support::read_error;
using test_support::value_read_error;

namespace {

// The nine keys that have no default. The closing brace must stay the last character:
// RecipeWithOnlyRequiredKeysTakesItsOwnDefaults and ErrorTexts drop it with pop_back and add
// further keys after a comma.
const char* kRequiredRecipe =
    R"({"id":"r1","name":"Sharp","task":"upscale","model_id":"m","output_scale":4,"tile_size":256,)"
    R"("halo":32,"precision":"fp16","safe_memory":false})";

// A recipe with every field set to something other than its default.
Recipe full_recipe() {
    Recipe r;
    r.id = "5f0c";
    r.name = "Ünïcode \"quoted\"\n";
    r.task = "upscale";
    r.model_id = "realesrgan";
    // The greatest u32, 2^32 - 1; a path through a signed 32-bit integer would not bring it back.
    r.output_scale = 4294967295u;
    r.tile_size = 512;
    r.halo = 0;
    r.precision = "fp16";
    r.safe_memory = true;
    r.video_model_id = "frame_by_frame";
    r.custom_model_path = "/m/x.safetensors";
    r.output_format = "webp";
    // An absent or null preserve_metadata reads as an empty optional, as do deflicker and
    // video_crf. The false here and the 0 for video_crf must come back as set values, so a writer
    // that took them for empty would fail the round trip.
    r.preserve_metadata = false;
    r.jpeg_quality = 1;
    r.deflicker = true;
    r.deflicker_window = 9;
    r.video_container = "mkv";
    r.video_codec = "ffv1";
    r.video_hdr_mode = "preserve";
    r.video_target_resolution = 2160;
    r.video_low_memory = false;
    r.video_crf = 0;
    r.enable_face_model = true;
    r.face_fidelity = 100;
    r.stages = {{"deblock", "fbcnn_color", std::nullopt}, {"upscale", "m", std::nullopt}, {"face_restore", "gfpgan", 0.7}};
    r.quality = "best";
    r.content = "illustration";
    r.fixes = {"jpeg", "faces"};
    return r;
}

// Differs from UiSettings{} in scalars, a list and a map, so losing one of these fields shows as
// an inequality. Fields not set here keep their defaults, and the loss of one of those would go
// unnoticed.
UiSettings changed_settings() {
    UiSettings s;
    s.interface_scale = 125;
    s.task = "video";
    s.output_directory = "/home/u/Schreibtisch";
    s.automatic_video_format = false;
    s.video_codec = "hevc";
    s.fixes = {"noise", "blur"};
    s.preset_pins = {{"upscale/photo/best", "a"}, {"denoise/photo/quick", "b"}};
    s.edit_seed = 2147483647;
    return s;
}

// Returns an object with the 25 required keys of StartBatchInput and puts the argument before the
// closing brace. A non-empty argument must start with a comma. It is appended and replaces
// nothing, so naming a key already present makes a repeated key, as ErrorTexts does with `halo`.
std::string batch_text(std::string_view extra_or_replacements = "") {
    std::string text =
        R"({"media_ids":["a","b"],"batch_mode":true,"task":"upscale","model_id":"m","video_model_id":"frame_by_frame",)"
        R"("preprocess_model_id":"","custom_model_path":"","output_directory":"/o","output_format":"png",)"
        R"("output_scale":4,"preserve_metadata":true,"jpeg_quality":98,"device":"cpu","tile_size":256,"halo":32,)"
        R"("precision":"fp32","safe_memory":false,"deflicker":false,"deflicker_window":3,"video_container":"mp4",)"
        R"("video_crf":18,"enable_face_model":false,"face_fidelity":70,"enable_live_preview":true,)"
        R"("allow_unsafe_pickle_model":false)";
    text += extra_or_replacements;
    text += "}";
    return text;
}

}  // namespace

// ---- round trips ------------------------------------------------------------------------------

TEST(JsonRecords, RoundTripsInBothFormsForEveryRecord) {
    for (const Recipe& r : {full_recipe(), json::from_text<Recipe>(kRequiredRecipe)}) {
        EXPECT_EQ(json::from_text<Recipe>(json::compact(r)), r);
        EXPECT_EQ(json::from_text<Recipe>(json::indented(r)), r);
        // This goes through a parsed json::Value, whose objects hold their keys sorted, so the
        // record must find its fields by key and not by position.
        EXPECT_EQ(json::from_value<Recipe>(json::parse(json::compact(r))), r);
    }
    // UiSettings{} has automatic_video_format true, but a missing key reads as false. The writer
    // must therefore write the key even at its default, or this case would come back changed.
    for (const UiSettings& s : {UiSettings{}, changed_settings()}) {
        EXPECT_EQ(json::from_text<UiSettings>(json::compact(s)), s);
        EXPECT_EQ(json::from_text<UiSettings>(json::indented(s)), s);
    }
}

TEST(JsonRecords, CompactFormHasDeclarationOrderAndNoWhiteSpace) {
    // Reading the nine-key text fills in the other 19 fields, so the output shows their defaults.
    // Empty optionals of a recipe are written as null, whereas an empty fidelity of a stage leaves
    // its key out.
    const std::string text = json::compact(json::from_text<Recipe>(kRequiredRecipe));
    EXPECT_EQ(text,
              R"({"id":"r1","name":"Sharp","task":"upscale","model_id":"m","output_scale":4,"tile_size":256,)"
              R"("halo":32,"precision":"fp16","safe_memory":false,"video_model_id":"","custom_model_path":"",)"
              R"("output_format":"","preserve_metadata":null,"jpeg_quality":null,"deflicker":null,)"
              R"("deflicker_window":null,"video_container":"","video_codec":"","video_hdr_mode":"tone_map",)"
              R"("video_target_resolution":0,"video_low_memory":true,"video_crf":null,"enable_face_model":null,)"
              R"("face_fidelity":null,"stages":[],"quality":"","content":"","fixes":[]})");
}

TEST(JsonRecords, IndentedFormOfListsMapsAndStages) {
    UiSettings s;
    s.fixes = {"noise"};
    s.preset_pins = {{"b", "2"}, {"a", "1"}};
    const std::string text = json::indented(s);
    EXPECT_NE(text.find("\n  \"fixes\": [\n    \"noise\"\n  ],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"preset_pins\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n"), std::string::npos);
    EXPECT_NE(json::indented(UiSettings{}).find("\"fixes\": [],\n  \"preset_pins\": {},"), std::string::npos);
    EXPECT_TRUE(text.starts_with("{\n  \"interface_scale\": 100,\n"));
    // edit_seed is the last field, so no comma follows it, and the text ends at the brace without
    // a final newline.
    EXPECT_TRUE(text.ends_with("\n  \"edit_seed\": 42\n}"));

    Recipe r = json::from_text<Recipe>(kRequiredRecipe);
    r.stages = {{"upscale", "m", std::nullopt}, {"face_restore", "g", 0.5}};
    // The first stage has no fidelity, so its model_id line must end without a comma.
    EXPECT_NE(json::indented(r).find("\"stages\": [\n    {\n      \"kind\": \"upscale\",\n      \"model_id\": \"m\"\n    },\n"
                                     "    {\n      \"kind\": \"face_restore\",\n      \"model_id\": \"g\",\n      \"fidelity\": 0.5\n    }\n  ],"),
              std::string::npos)
        << json::indented(r);
}

// ---- UiSettings -------------------------------------------------------------------------------

TEST(JsonRecords, SettingsMissingKeysTakeDefaultsButTheCodecMarkerReadsFalse) {
    // A fresh UiSettings has automatic_video_format true, but text without that value reads as
    // false. It is the one field in which reading an empty document differs from default
    // construction.
    UiSettings expected;
    expected.automatic_video_format = false;
    EXPECT_EQ(json::from_text<UiSettings>("{}"), expected);
    // An empty array is accepted because no field of UiSettings is required; the same text fails
    // for Recipe, whose first nine fields are.
    EXPECT_EQ(json::from_text<UiSettings>("[]"), expected);
    EXPECT_TRUE(UiSettings{}.automatic_video_format);
    EXPECT_EQ(UiSettings{}.video_codec, "auto");
    EXPECT_EQ(UiSettings{}.video_hdr_mode, "tone_map");
}

TEST(JsonRecords, SettingsArrayFormTakesValuesInKeyOrder) {
    // 22 values: the 22nd is automatic_video_format, everything after it defaults.
    json::Value values = json::parse(json::compact(changed_settings()));
    json::Value array = json::Value::array();
    // The array reader assigns values by position, so this list must follow the field order of
    // UiSettings. The order cannot be taken from the parsed object, whose keys are sorted.
    const std::vector<std::string> keys = {
        "interface_scale", "batch_mode", "task", "selected_model_id", "selected_video_model_id",
        "preprocess_model_id", "custom_model_path", "output_scale", "output_directory", "output_format",
        "preserve_metadata", "jpeg_quality", "device_id", "tile_size", "halo", "precision", "safe_memory",
        "deflicker", "deflicker_window", "video_container", "video_codec", "automatic_video_format"};
    for (const auto& k : keys) array.push_back(values[k]);
    // Index 21 is the 22nd entry. changed_settings() has false there, which is also what a missing
    // value gives, so true is put in to show that the array's own entry was read.
    array[21] = true;
    UiSettings s = json::from_text<UiSettings>(json::compact(array));
    EXPECT_EQ(s.interface_scale, 125u);
    EXPECT_EQ(s.video_codec, "hevc");
    EXPECT_TRUE(s.automatic_video_format);
    EXPECT_EQ(s.fixes, std::vector<std::string>{});
    EXPECT_EQ(s.edit_seed, 42u);

    json::Value too_long = json::parse(json::compact(UiSettings{}));
    json::Value long_array = json::Value::array();
    for (int i = 0; i < 42; ++i) long_array.push_back(i < 41 ? json::Value(nullptr) : json::Value(1));
    // The literal holds a value for each of the 41 fields, ending with 42 for edit_seed, and then
    // one more, 0. A surplus array value is an error, whereas an unknown key in an object is
    // skipped.
    EXPECT_EQ(read_error<UiSettings>("[100,false,\"\",\"\",\"\",\"\",\"\",4,\"\",\"png\",true,98,\"cpu\",256,32,"
                                   "\"fp32\",false,false,3,\"mp4\",\"auto\",true,\"\",\"tone_map\",0,true,18,true,"
                                   "true,false,70,true,false,\"\",\"photo\",[],{},\"\",512,40,42,0]"),
              "invalid length 42, expected fewer elements in array");
}

// Pins are map entries, not record fields, so a repeated key is no error: b is first 1, then 3,
// and 3 stays. ErrorTexts shows that a repeated field of the record itself is refused.
TEST(JsonRecords, SettingsMapsSortKeysAndKeepTheLastRepeatedInnerKey) {
    UiSettings s = json::from_text<UiSettings>(R"({"preset_pins":{"b":"1","a":"2","b":"3"}})");
    EXPECT_EQ(s.preset_pins, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
    EXPECT_NE(json::compact(s).find(R"("preset_pins":{"a":"2","b":"3"})"), std::string::npos);
}

TEST(JsonRecords, UnknownKeysAreSkippedAndNotWrittenBack) {
    // Keys match by exact case, so Interface_scale is unknown and the scale stays 100. Unknown
    // keys are not checked for repeats, so zzz may appear twice, and its nested value must be
    // skipped whole for tile_size to be read after it.
    UiSettings s = json::from_text<UiSettings>(
        R"({"Interface_scale":5,"zzz":{"deep":[1,{"x":null}]},"tile_size":300,"zzz":1})");
    EXPECT_EQ(s.interface_scale, 100u);
    EXPECT_EQ(s.tile_size, 300u);
    EXPECT_EQ(json::compact(s).find("zzz"), std::string::npos);
}

// ---- Recipe -----------------------------------------------------------------------------------

TEST(JsonRecords, RecipeWithOnlyRequiredKeysTakesItsOwnDefaults) {
    Recipe r = json::from_text<Recipe>(kRequiredRecipe);
    EXPECT_EQ(r.video_codec, "");  // not the settings' "auto"
    EXPECT_EQ(r.video_hdr_mode, "tone_map");
    EXPECT_TRUE(r.video_low_memory);
    EXPECT_EQ(r.jpeg_quality, std::nullopt);
    EXPECT_EQ(r.video_target_resolution, 0u);
    EXPECT_TRUE(r.stages.empty());

    std::string base(kRequiredRecipe);
    base.pop_back();
    auto with = [&](std::string_view extra) { return json::from_text<Recipe>(base + "," + std::string(extra) + "}"); };
    EXPECT_FALSE(with(R"("video_low_memory":false)").video_low_memory);
    // A given empty string stays empty; the tone_map default applies when the key is absent, not
    // when its value is empty.
    EXPECT_EQ(with(R"("video_hdr_mode":"")").video_hdr_mode, "");
    EXPECT_EQ(with(R"("jpeg_quality":null)").jpeg_quality, std::nullopt);
    EXPECT_EQ(with(R"("jpeg_quality":null)"), json::from_text<Recipe>(kRequiredRecipe));
    EXPECT_TRUE(with(R"("stages":[])").stages.empty());
}

TEST(JsonRecords, StageFidelityForms) {
    // The written form may differ from the text read: an integer 1 comes back as 1.0, a null
    // fidelity disappears, and arrays come back as objects. The two-entry array is accepted
    // because fidelity is the last field and optional.
    struct Case {
        const char* text;
        std::optional<double> fidelity;
        const char* written;
    } cases[] = {
        {R"({"kind":"face_restore","model_id":"g","fidelity":1})", 1.0, R"({"kind":"face_restore","model_id":"g","fidelity":1.0})"},
        {R"({"kind":"face_restore","model_id":"g","fidelity":null})", std::nullopt, R"({"kind":"face_restore","model_id":"g"})"},
        {R"({"kind":"upscale","model_id":"m"})", std::nullopt, R"({"kind":"upscale","model_id":"m"})"},
        {R"(["face_restore","g",0.25])", 0.25, R"({"kind":"face_restore","model_id":"g","fidelity":0.25})"},
        {R"(["upscale","m"])", std::nullopt, R"({"kind":"upscale","model_id":"m"})"},
    };
    for (const auto& c : cases) {
        RecipeStage stage = json::from_text<RecipeStage>(c.text);
        EXPECT_EQ(stage.fidelity, c.fidelity) << c.text;
        EXPECT_EQ(json::compact(stage), c.written);
    }
    // JSON has no NaN, so the writer gives null. The optional does hold a value, so the key is
    // still written; reading it back yields an empty optional, and NaN does not survive the round
    // trip.
    RecipeStage nan_stage{"face_restore", "g", std::nan("")};
    EXPECT_EQ(json::compact(nan_stage), R"({"kind":"face_restore","model_id":"g","fidelity":null})");
    EXPECT_EQ(json::from_text<RecipeStage>(json::compact(nan_stage)).fidelity, std::nullopt);
}

TEST(JsonRecords, RecipeArrayForm) {
    const std::string nine = R"(["r","n","upscale","m",4,256,32,"fp32",true)";
    Recipe r = json::from_text<Recipe>(nine + "]");
    EXPECT_EQ(r.precision, "fp32");
    EXPECT_EQ(r.video_hdr_mode, "tone_map");
    EXPECT_EQ(json::from_text<Recipe>(nine + R"(,"vm","",""])").video_model_id, "vm");

    json::Value full = json::Value::array();
    json::Value obj = json::parse(json::compact(full_recipe()));
    // Schema<Recipe>::fields gives the keys in declaration order, which obj has lost by sorting
    // them.
    for (const auto& f : json::Schema<Recipe>::fields) full.push_back(obj[std::string(f.key)]);
    EXPECT_EQ(json::from_text<Recipe>(json::compact(full)), full_recipe());
    full.push_back(1);
    EXPECT_EQ(read_error<Recipe>(json::compact(full)), "invalid length 29, expected fewer elements in array");
}

// ---- StartBatchInput --------------------------------------------------------------------------

TEST(JsonRecords, BatchInputDefaultsTheSixOptionalKeys) {
    StartBatchInput in = json::from_text<StartBatchInput>(batch_text(R"(,"selected_model_id":"x")"));
    EXPECT_EQ(in.media_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(in.video_codec, "auto");
    EXPECT_EQ(in.external_ffmpeg_path, "");
    EXPECT_EQ(in.video_hdr_mode, "tone_map");
    EXPECT_EQ(in.video_target_resolution, 0u);
    EXPECT_TRUE(in.video_low_memory);
    EXPECT_TRUE(in.neural_engine);
    // The first 23 characters of batch_text() are the opening brace and the media_ids entry with
    // its comma. Replacing them shows that the list may be empty; a change to that opening must
    // change the 23 too.
    EXPECT_TRUE(json::from_text<StartBatchInput>(R"({"media_ids":[],)" + batch_text().substr(23)).media_ids.empty());
}

TEST(JsonRecords, BatchInputArrayForm) {
    json::Value obj = json::parse(batch_text());
    json::Value array = json::Value::array();
    // Stopping at video_codec leaves 20 values and avoids asking obj for optional keys that
    // batch_text() does not have.
    for (const auto& f : json::Schema<StartBatchInput>::fields) {
        if (f.key == "video_codec") break;
        array.push_back(obj[std::string(f.key)]);
    }
    // 20 values: the next five keys have defaults, the 26th (video_crf, position 25) has none.
    EXPECT_EQ(value_read_error<StartBatchInput>(array), "invalid length 25, expected struct StartBatchInput with 31 elements");
    // Eleven more values complete the 31 fields: the first is video_codec and the sixth, 20, is
    // video_crf.
    for (json::Value v : {json::Value("av1"), json::Value("/ff"), json::Value("preserve"), json::Value(720), json::Value(false),
                          json::Value(20), json::Value(false), json::Value(true), json::Value(50), json::Value(false),
                          json::Value(true)})
        array.push_back(v);
    StartBatchInput in = json::from_value<StartBatchInput>(array);
    EXPECT_EQ(in.video_codec, "av1");
    EXPECT_EQ(in.video_crf, 20u);
    EXPECT_TRUE(in.allow_unsafe_pickle_model);
    array.push_back(nullptr);
    EXPECT_EQ(value_read_error<StartBatchInput>(array), "invalid length 32, expected fewer elements in array");
}

// ---- error texts ------------------------------------------------------------------------------

TEST(JsonRecords, ErrorTexts) {
    std::string recipe(kRequiredRecipe);
    recipe.pop_back();
    // A missing-field error names the first absent required field in declaration order, so {} for
    // a Recipe reports `id`. For u32 an integer out of range is an invalid value, while a number
    // with a fraction or exponent is an invalid type: 4e2 becomes 400.0 and is refused though it
    // is whole. 18446744073709551616 is 2^64, too big for a 64-bit integer, so it is reported as
    // floating point.
    struct Case {
        // The row with jpeg_quality -1 cuts the 18 characters of the original entry out of
        // batch_text(), so that the key stands once and the range error is tested, not the
        // duplicate one.
        std::string text;
        std::string (*read)(std::string_view);
        std::string error;
    } cases[] = {
        // missing and repeated keys
        {"{}", read_error<Recipe>, "missing field `id`"},
        {R"({"id":"x","Name":"n"})", read_error<Recipe>, "missing field `name`"},
        {R"({"model_id":"m"})", read_error<RecipeStage>, "missing field `kind`"},
        {R"({"interface_scale":100,"interface_scale":110})", read_error<UiSettings>, "duplicate field `interface_scale`"},
        {"[" + recipe + R"(,"name":"again"}])", read_error<std::vector<Recipe>>, "duplicate field `name`"},
        {R"({"task":"x"})", read_error<StartBatchInput>, "missing field `media_ids`"},
        {batch_text(R"(,"halo":1)"), read_error<StartBatchInput>, "duplicate field `halo`"},
        // types and ranges
        {R"({"video_codec":null})", read_error<UiSettings>, "invalid type: null, expected a string"},
        {R"({"tile_size":-1})", read_error<UiSettings>, "invalid value: integer `-1`, expected u32"},
        {R"({"tile_size":1.5})", read_error<UiSettings>, "invalid type: floating point `1.5`, expected u32"},
        {R"({"tile_size":4.0})", read_error<UiSettings>, "invalid type: floating point `4.0`, expected u32"},
        {R"({"tile_size":4e2})", read_error<UiSettings>, "invalid type: floating point `400.0`, expected u32"},
        {R"({"tile_size":4294967296})", read_error<UiSettings>, "invalid value: integer `4294967296`, expected u32"},
        {R"({"tile_size":"4"})", read_error<UiSettings>, "invalid type: string \"4\", expected u32"},
        {R"({"tile_size":18446744073709551616})", read_error<UiSettings>,
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {R"({"batch_mode":1})", read_error<UiSettings>, "invalid type: integer `1`, expected a boolean"},
        {R"({"fixes":"noise"})", read_error<UiSettings>, "invalid type: string \"noise\", expected a sequence"},
        {R"({"fixes":[1]})", read_error<UiSettings>, "invalid type: integer `1`, expected a string"},
        {R"({"preset_pins":[]})", read_error<UiSettings>, "invalid type: sequence, expected a map"},
        {R"({"preset_pins":{"a":1}})", read_error<UiSettings>, "invalid type: integer `1`, expected a string"},
        {recipe + R"(,"stages":null})", read_error<Recipe>, "invalid type: null, expected a sequence"},
        {recipe + R"(,"stages":[5]})", read_error<Recipe>, "invalid type: integer `5`, expected struct RecipeStage"},
        {recipe + R"(,"jpeg_quality":true})", read_error<Recipe>, "invalid type: boolean `true`, expected u32"},
        {R"({"kind":"k","model_id":"m","fidelity":"1"})", read_error<RecipeStage>, "invalid type: string \"1\", expected f64"},
        {batch_text(R"(,"video_codec":null)"), read_error<StartBatchInput>, "invalid type: null, expected a string"},
        {batch_text(R"(,"jpeg_quality":-1)").replace(batch_text().find(R"("jpeg_quality":98,)"), 18, ""),
         read_error<StartBatchInput>, "invalid value: integer `-1`, expected u32"},
        // not a record at all
        {"5", read_error<UiSettings>, "invalid type: integer `5`, expected struct UiSettings"},
        {"\"x\"", read_error<Recipe>, "invalid type: string \"x\", expected struct Recipe"},
        {"null", read_error<StartBatchInput>, "invalid type: null, expected struct StartBatchInput"},
        // arrays of the wrong length
        {"[]", read_error<Recipe>, "invalid length 0, expected struct Recipe with 28 elements"},
        {R"(["r","n","upscale","m",4,256,32,"fp32"])", read_error<Recipe>, "invalid length 8, expected struct Recipe with 28 elements"},
        {R"(["k"])", read_error<RecipeStage>, "invalid length 1, expected struct RecipeStage with 3 elements"},
        {R"(["k","m",1,2])", read_error<RecipeStage>, "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

TEST(JsonRecords, U32Boundaries) {
    EXPECT_EQ(json::from_text<UiSettings>(R"({"tile_size":4294967295})").tile_size, 4294967295u);
    EXPECT_EQ(json::from_text<UiSettings>(R"({"tile_size":0})").tile_size, 0u);
    // edit_seed is the last field, so the closing brace in the search text proves that no further
    // digit follows.
    EXPECT_NE(json::compact(json::from_text<UiSettings>(R"({"edit_seed":4294967295})")).find("\"edit_seed\":4294967295}"),
              std::string::npos);
    EXPECT_EQ(read_error<UiSettings>(R"({"tile_size":-0.0})"), "invalid type: floating point `-0.0`, expected u32");
}

// ---- the text reader --------------------------------------------------------------------------

TEST(JsonText, RejectsBomTrailingTextAndDeepNesting) {
    // EF BB BF is the UTF-8 byte order mark; it is refused and not skipped, for records and free
    // values alike.
    EXPECT_THROW(json::from_text<UiSettings>("\xEF\xBB\xBF{}"), json::Error);
    EXPECT_THROW(json::parse("\xEF\xBB\xBF{}"), json::Error);
    EXPECT_THROW(json::from_text<UiSettings>("{} x"), json::Error);
    EXPECT_THROW(json::from_text<UiSettings>("{}{}"), json::Error);
    EXPECT_NO_THROW(json::from_text<UiSettings>(" \n{}\r\n\t "));
    EXPECT_THROW(json::from_text<UiSettings>(""), json::Error);
    EXPECT_THROW(json::parse("\"\xFF\""), json::Error);  // not UTF-8

    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The default limit is 128 levels, inclusive, and the second argument of parse sets another.
    // In the last check of this test the outer object is one level and the 128 arrays bring it to
    // 129, although x is an unknown key.
    EXPECT_NO_THROW(json::parse(nested(128)));
    EXPECT_THROW(json::parse(nested(129)), json::Error);
    EXPECT_THROW(json::parse(nested(100000)), json::Error);  // no stack exhaustion
    EXPECT_NO_THROW(json::parse(nested(10), 10));
    EXPECT_THROW(json::parse(nested(11), 10), json::Error);
    // Nesting inside skipped keys counts too.
    EXPECT_THROW(json::from_text<UiSettings>("{\"x\":" + nested(128) + "}"), json::Error);
}

TEST(JsonText, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"{\n  \"a\": tru\n}", "invalid literal at line 2 column 11"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<UiSettings>(c.text), c.error) << c.text;
}

TEST(JsonText, FreeValuesKeepTheLastRepeatedKeyAndSortKeys) {
    // Here b is 1, then 3, and 3 stays. Reading a record through json::parse first would therefore
    // hide a repeated field that from_text reports.
    EXPECT_EQ(json::to_compact(json::parse(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
}
