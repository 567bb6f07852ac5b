/*
 * Pins down the JSON forms of EngineInfo, DeviceInfo and CapabilityInfo: which texts are read, the
 * exact wording of each refusal, and the text that is written back. The constants hold one valid
 * engine and one valid device, and many refusal cases are made by altering a single spot in them.
 * Device texts are mostly read inside a whole capability record, so their errors also have to come
 * through the outer reader unchanged.
 */
#include <gtest/gtest.h>

#include "support/read_error.hpp"
#include "types/engine.hpp"

using namespace quellora;
using types::CapabilityInfo;
using types::DeviceInfo;
using types::EngineInfo;
using test_support::read_error;

namespace {

// The keys stand in the order in which compact writes them, because one test compares its output
// with this text byte for byte. The refusal cases also rely on the value of protocol_version being
// the character at index 20.
const char* kEngine =
    R"({"protocol_version":1,"minimum_protocol_version":1,"engine_id":"quellora.pytorch-spandrel",)"
    R"("engine_version":"2.0","features":["image_edit"],"model_formats":["pth"],"video_engines":["seedvr2"]})";

// Leaves out is_integrated and neural_engine so that their defaults can be tested. The total
// memory is 2^33, which does not fit into 32 bits. The tile sizes must remain the last key, since
// one test cuts the text off there.
const char* kDevice =
    R"({"id":"cuda:0","type":"cuda","name":"GPU","total_memory":8589934592,"free_memory":1,)"
    R"("supports_fp16":true,"recommended_tile_sizes":[256,512]})";

// Builds a complete record around the given device list. The extra text is placed right behind
// that list, so it must bring its own leading comma. The pressure is written as the integer 42
// although the field is a floating-point number, which the reader has to accept.
std::string capabilities(const std::string& devices, const std::string& extra = "") {
    return R"({"system_ram_total":1,"system_ram_available":2,"system_memory_pressure_percent":42,)"
           R"("system_memory_pressure_level":"normal","system_compressed_memory":3,"system_swap_total":4,)"
           R"("system_swap_used":5,"devices":[)" + devices + "]" + extra + "}";
}

}  // namespace

TEST(EngineRecords, EngineInfoReadsAndSkipsUnknownKeys) {
    std::string text = kEngine;
    text.insert(1, R"("extra":{"a":[1]},)");
    auto info = json::from_text<EngineInfo>(text);
    EXPECT_EQ(info.engine_id, "quellora.pytorch-spandrel");
    EXPECT_EQ(info.video_engines, std::vector<std::string>{"seedvr2"});
    EXPECT_TRUE(info.has_feature("image_edit"));
    // The unknown key is skipped and not kept, so the output equals the original text without it.
    EXPECT_EQ(json::compact(info), kEngine);
    EXPECT_EQ(json::from_text<EngineInfo>(json::compact(info)).features, info.features);
}

TEST(EngineRecords, EngineInfoRefusals) {
    // Replacing the one character at index 20 changes only the protocol version; 4294967296 is
    // 2^32, one more than a u32 can hold. In the duplicate case kEngine + 1 skips the opening
    // brace, so a second engine_id follows the first.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"protocol_version":1,"minimum_protocol_version":1,"engine_id":"e","engine_version":"v","features":[],"model_formats":[]})",
         "missing field `video_engines`"},
        {std::string(kEngine).replace(20, 1, "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {std::string(kEngine).replace(20, 1, "-1"), "invalid value: integer `-1`, expected u32"},
        {std::string(kEngine).replace(20, 1, "1.0"), "invalid type: floating point `1.0`, expected u32"},
        {std::string(kEngine).replace(20, 1, "null"), "invalid type: null, expected u32"},
        {std::string(R"({"engine_id":"x",)") + (kEngine + 1), "duplicate field `engine_id`"},
        {"[1,1,\"e\",\"v\",[],[]]", "invalid length 6, expected struct EngineInfo with 7 elements"},
        {"\"engine\"", "invalid type: string \"engine\", expected struct EngineInfo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<EngineInfo>(c.text), c.error) << c.text;
    }
    // A record may also be an array with its values in field order: "pth" stands sixth and
    // therefore lands in model_formats.
    EXPECT_EQ(json::from_text<EngineInfo>(R"([1,0,"e","v",[],["pth"],[]])").model_formats,
              std::vector<std::string>{"pth"});
}

TEST(EngineRecords, EngineInfoValueWriterSortsKeys) {
    auto info = json::from_text<EngineInfo>(kEngine);
    // The route through to_value sorts the keys by name, whereas compact keeps the order of the
    // fields.
    EXPECT_EQ(json::to_compact(info.to_value()),
              R"({"engine_id":"quellora.pytorch-spandrel","engine_version":"2.0","features":["image_edit"],)"
              R"("minimum_protocol_version":1,"model_formats":["pth"],"protocol_version":1,"video_engines":["seedvr2"]})");
}

TEST(EngineRecords, CapabilityDefaultsAndPassThrough) {
    auto info = json::from_text<CapabilityInfo>(capabilities(kDevice));
    EXPECT_TRUE(info.media.is_null());
    EXPECT_DOUBLE_EQ(info.system_memory_pressure_percent, 42.0);
    ASSERT_EQ(info.devices.size(), 1u);
    EXPECT_FALSE(info.devices[0].is_integrated);
    EXPECT_FALSE(info.devices[0].neural_engine);
    EXPECT_EQ(info.devices[0].total_memory, 8589934592u);

    auto with_media = json::from_text<CapabilityInfo>(capabilities(kDevice, R"(,"media":{"z":1,"a":[true]})"));
    // The media object is passed through without a fixed structure, but its keys come back sorted:
    // z before a on input, a before z on output.
    EXPECT_NE(json::compact(with_media).find(R"("media":{"a":[true],"z":1})"), std::string::npos);
    auto again = json::from_text<CapabilityInfo>(json::compact(with_media));
    // Compares the first output with the second and not with the input, which lacks the defaults
    // that writing fills in.
    EXPECT_EQ(json::compact(again), json::compact(with_media));
}

TEST(EngineRecords, CapabilityRefusals) {
    std::string no_tiles = kDevice;
    // Cuts everything from that key to the end, including the closing brace, which is therefore
    // put back on the next line.
    no_tiles.erase(no_tiles.find(R"(,"recommended_tile_sizes")"));
    no_tiles += "}";
    // In the array form the reported length is the position where reading stopped. The device with
    // six values may do without the seventh, is_integrated, but not without the eighth, the tile
    // sizes, so the message says 7. The case with a null pressure also lacks later fields, yet the
    // wrong type is met first.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {capabilities(no_tiles), "missing field `recommended_tile_sizes`"},
        {capabilities(R"({"id":"cpu","type":"cpu","name":"c","total_memory":0,"free_memory":0,"supports_fp16":1,"recommended_tile_sizes":[]})"),
         "invalid type: integer `1`, expected a boolean"},
        {capabilities(R"(["cpu","cpu","c",0,0,false,false,[-1]])"), "invalid value: integer `-1`, expected u32"},
        {capabilities(R"(["cpu","cpu","c",0,0,false])"), "invalid length 7, expected struct DeviceInfo with 9 elements"},
        {capabilities(R"(["cpu","cpu","c",0,0,false,false,[],false,1])"), "invalid length 10, expected fewer elements in array"},
        {capabilities(kDevice, R"(,"devices":[])"), "duplicate field `devices`"},
        {R"({"system_ram_total":1,"system_ram_available":2,"system_memory_pressure_percent":null})",
         "invalid type: null, expected f64"},
        {capabilities("5"), "invalid type: integer `5`, expected struct DeviceInfo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<CapabilityInfo>(c.text), c.error) << c.text;
    }
    // Array forms: trailing defaults fill in.
    auto device = json::from_text<DeviceInfo>(R"(["cpu","cpu","c",0,0,false,true,[64]])");
    // Eight of nine values were given: the seventh, true, is is_integrated, and the absent ninth
    // falls back to false.
    EXPECT_TRUE(device.is_integrated);
    EXPECT_FALSE(device.neural_engine);
    auto caps = json::from_text<CapabilityInfo>(R"([0,0,1.5,"low",0,0,0,[]])");
    EXPECT_TRUE(caps.media.is_null());
}

TEST(EngineRecords, DetectingPlaceholder) {
    auto placeholder = CapabilityInfo::detecting();
    // Counts bytes, not characters: the text has 24 characters, and the middle dot takes two bytes
    // in UTF-8.
    EXPECT_EQ(placeholder.devices.at(0).name.size(), 25u);
    EXPECT_EQ(json::compact(placeholder),
              R"({"system_ram_total":0,"system_ram_available":0,"system_memory_pressure_percent":0.0,)"
              R"("system_memory_pressure_level":"unknown","system_compressed_memory":0,"system_swap_total":0,)"
              R"("system_swap_used":0,"devices":[{"id":"cpu","type":"cpu","name":"CPU · detecting hardware",)"
              R"("total_memory":0,"free_memory":0,"supports_fp16":false,"is_integrated":false,)"
              R"("recommended_tile_sizes":[64,128,192,256],"neural_engine":false}],"media":null})");
}
