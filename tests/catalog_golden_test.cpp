// The compiled catalog and edit-model list against their published tables, field by field.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>

#include "delivery/models/catalog.hpp"
#include "delivery/models/model_files.hpp"
#include "media/edit_models.hpp"
#include "support/catalog_tables.hpp"
#include "support/file_text.hpp"
#include "util/embedded.hpp"

using namespace quellora;

namespace {

// One row of a "| a | b |" table, by header name with backticks and quotes removed.
using Row = std::map<std::string, std::string>;

// Splits one table line into its cells. The line must start with "| " and end with " |": those two
// characters at each end are cut off first, so "| a | b |" (9 characters) becomes "a | b" and
// gives {"a", "b"}.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string body = line.substr(2, line.size() - 4);
    std::size_t at = 0;
    for (;;) {
        std::size_t next = body.find(" | ", at);
        // The last cell has no separator after it, so it runs to the end of the body and the next
        // line ends the loop.
        out.push_back(body.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        // Steps over the three characters of " | ". A lone "|" without both spaces stays inside
        // its cell.
        at = next + 3;
    }
    return out;
}

// Takes the first line as the header, drops the second and turns each further line into a Row. The
// text must therefore start directly with the header line, and a blank line among the rows would
// reach cells(), which needs the outer bars.
std::vector<Row> parse_table(const char* text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    // Each name is copied because the erasures change it. Cells in the rows below are not stripped
    // this way, so a backtick or quote there takes part in the comparisons.
    for (std::string h : cells(line)) {
        std::erase(h, '`');
        std::erase(h, '"');
        header.push_back(h);
    }
    std::getline(in, line);  // separator
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        auto values = cells(line);
        // This is EXPECT rather than ASSERT because gtest's fatal assertions return without a
        // value, which a function returning a vector cannot do. Reading therefore goes on after a
        // mismatch, and the loop below is bounded by both sizes.
        EXPECT_EQ(values.size(), header.size()) << line;
        Row row;
        for (std::size_t i = 0; i < header.size() && i < values.size(); ++i) row[header[i]] = values[i];
        rows.push_back(row);
    }
    return rows;
}

// Indexes a table by the column called `key`, which is looked up by name, so its position does not
// matter. A missing column makes at() throw, and of two rows with the same key the later one
// stays.
std::map<std::string, Row> by_first_column(const char* text, const std::string& key) {
    std::map<std::string, Row> out;
    for (Row& row : parse_table(text)) out[row.at(key)] = row;
    return out;
}

// Splits "a, b" into {"a", "b"}, keeping the order, since the callers compare whole vectors. The
// marker "(empty)" needs its own branch because the loop yields at least one element for any text.
std::vector<std::string> list_cell(const std::string& cell) {
    std::vector<std::string> out;
    if (cell == "(empty)") return out;
    std::size_t at = 0;
    for (;;) {
        std::size_t next = cell.find(", ", at);
        out.push_back(cell.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 2;
    }
}

// The tables write an empty string as "(empty)", and this turns the marker back before a
// comparison.
std::string text_cell(const std::string& cell) { return cell == "(empty)" ? "" : cell; }

// Keeps three states apart: "null" gives no value, "true" gives true and any other text gives
// false. An unset permission in the catalog thus does not match a cell that says false.
std::optional<bool> bool_cell(const std::string& cell) {
    if (cell == "null") return std::nullopt;
    return cell == "true";
}

// Uppercase digits fail here too, because the allowed set holds lowercase letters only.
bool lower_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// EVP_Digest hashes the whole text in one call and sets `length` to 20 for SHA-1, so the result
// has 40 characters.
std::string sha1_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for two digits and the terminating null. The digest bytes are unsigned, so %02x
        // prints exactly two digits, for example 0a for 10.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// Shared checks for one downloadable file. `what` is only printed on failure and tells which model
// or file was being checked.
void expect_addresses(const std::string& what, const std::string& sha256, const std::string& download_url) {
    EXPECT_TRUE(lower_hex64(sha256)) << what;
    // rfind with start position 0 can match nowhere but at the front, so a result of 0 means that
    // the address starts with the prefix.
    EXPECT_EQ(download_url.rfind("https://", 0), 0u) << what;
    // A digest that nobody confirmed is all zeros, and then the file has no real address either.
    if (sha256 == std::string(64, '0')) {
        EXPECT_EQ(download_url.rfind("https://models.invalid/", 0), 0u) << what;
    }
}

}  // namespace

// The identity table sets the order: its row i must describe model i of the catalog. The other
// three tables are joined by model_id, so their rows may stand in any order.
TEST(BuiltInCatalog, ImageModelsMatchTheTables) {
    const auto manifest = catalog::built_in();
    EXPECT_EQ(manifest.schema_version, 2u);
    const auto identity = parse_table(test_tables::kImageIdentity);
    const auto cost = by_first_column(test_tables::kImageCost, "model_id");
    const auto rights = by_first_column(test_tables::kImageRights, "model_id");
    const auto texts = by_first_column(test_tables::kImageTexts, "model_id");
    // The sizes are fatal checks because the loop indexes manifest.models with the row number of
    // the identity table.
    ASSERT_EQ(manifest.models.size(), 16u);
    ASSERT_EQ(identity.size(), 16u);
    for (std::size_t i = 0; i < identity.size(); ++i) {
        const Row& id = identity[i];
        const catalog::CatalogModel& m = manifest.models[i];
        SCOPED_TRACE(id.at("model_id"));
        EXPECT_EQ(m.model_id, id.at("model_id"));
        EXPECT_EQ(m.name, id.at("name"));
        EXPECT_EQ(m.display_name, id.at("display_name"));
        EXPECT_EQ(m.architecture, id.at("architecture"));
        EXPECT_EQ(m.filename, id.at("filename"));
        // Integers are compared as text, so the cell must be spelled exactly as std::to_string
        // prints it, without separators or leading zeros.
        EXPECT_EQ(std::to_string(m.native_scale), id.at("native_scale"));
        EXPECT_EQ(m.stage, id.at("stage"));
        EXPECT_EQ(m.purposes, list_cell(id.at("purposes")));
        EXPECT_EQ(m.content, list_cell(id.at("content")));
        EXPECT_EQ(m.fixes, list_cell(id.at("fixes")));
        EXPECT_EQ(m.pair_with, text_cell(id.at("pair_with")));

        // at() throws when the table has no row for this model, and gtest reports that as a
        // failure of the test.
        const Row& c = cost.at(m.model_id);
        EXPECT_EQ(std::to_string(m.size_bytes), c.at("size_bytes"));
        EXPECT_EQ(std::to_string(m.vram_estimate_mb), c.at("vram_estimate_mb"));
        // The comparison is exact, without a tolerance: the catalog must hold the same double that
        // std::stod reads from the cell.
        EXPECT_EQ(m.memory_factor, std::stod(c.at("memory_factor")));
        EXPECT_EQ(m.time_factor, std::stod(c.at("time_factor")));
        EXPECT_EQ(m.speed_factor, std::stod(c.at("speed_factor")));
        EXPECT_EQ(std::to_string(m.quality_tier), c.at("quality_tier"));
        EXPECT_EQ(std::to_string(m.speed_tier), c.at("speed_tier"));
        EXPECT_EQ(std::to_string(m.recommended_halo), c.at("recommended_halo"));
        EXPECT_EQ(m.support_tier, c.at("support_tier"));

        const Row& r = rights.at(m.model_id);
        EXPECT_EQ(m.license_name, r.at("license_name"));
        EXPECT_EQ(m.rights_status, r.at("rights_status"));
        EXPECT_EQ(m.commercial_use_status, r.at("commercial_use_status"));
        // Comparing with an optional means that a "null" cell matches only a field without a
        // value, never one set to false.
        EXPECT_EQ(m.commercial_use_allowed, bool_cell(r.at("commercial_use_allowed")));
        EXPECT_EQ(m.redistribution_allowed, bool_cell(r.at("redistribution_allowed")));
        EXPECT_EQ(m.attribution_required, bool_cell(r.at("attribution_required")));
        EXPECT_EQ(m.terms_acceptance_required, bool_cell(r.at("terms_acceptance_required")));
        EXPECT_EQ(m.automated_download_allowed, bool_cell(r.at("automated_download_allowed")));

        const Row& t = texts.at(m.model_id);
        EXPECT_EQ(m.role, t.at("role"));
        EXPECT_EQ(m.description, t.at("description"));

        // From here on come values shared by the image models, which are therefore written here
        // and not looked up in a table.
        EXPECT_EQ(m.engine_id, "quellora.pytorch-spandrel");
        expect_addresses(m.model_id, m.sha256, m.download_url);
        EXPECT_EQ(m.source_url.rfind("https://", 0), 0u);
        // Face restoration models are expected to carry an empty license address, so the prefix
        // check applies to the other stages only.
        if (m.stage == "face_restore") {
            EXPECT_EQ(m.license_url, "");
        } else {
            EXPECT_EQ(m.license_url.rfind("https://", 0), 0u);
        }
        // The compiled catalog says nothing about this computer, so no entry may claim to be
        // installed.
        EXPECT_FALSE(m.installed);
        EXPECT_FALSE(m.installed_path);
        EXPECT_NO_THROW(catalog::safe_model_filename(m.filename));
    }
}

TEST(BuiltInCatalog, VideoModelsMatchTheTables) {
    const auto manifest = catalog::built_in();
    const auto rows = parse_table(test_tables::kVideoModels);
    const auto texts = by_first_column(test_tables::kVideoTexts, "model_id");
    ASSERT_EQ(manifest.video_models.size(), 2u);
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const catalog::CatalogVideoModel& m = manifest.video_models[i];
        SCOPED_TRACE(row.at("model_id"));
        EXPECT_EQ(m.model_id, row.at("model_id"));
        EXPECT_EQ(m.name, row.at("name"));
        EXPECT_EQ(m.description, texts.at(m.model_id).at("description"));
        EXPECT_EQ(std::to_string(m.min_unified_memory_gb), row.at("min_unified_memory_gb"));
        EXPECT_EQ(std::to_string(m.min_vram_gb), row.at("min_vram_gb"));
        EXPECT_EQ(std::to_string(m.temporal_window), row.at("temporal_window"));
        EXPECT_EQ(std::to_string(m.temporal_overlap), row.at("temporal_overlap"));
        // Rebuilds the table's single files cell from the list. Two files would give "dit: a, 5;
        // vae: b, 7", so one comparison covers their order, roles, names and sizes.
        std::string files;
        for (const auto& f : m.files) {
            if (!files.empty()) files += "; ";
            files += f.role + ": " + f.filename + ", " + std::to_string(f.size_bytes);
            expect_addresses(f.filename, f.sha256, f.download_url);
            EXPECT_NO_THROW(catalog::safe_model_filename(f.filename));
        }
        EXPECT_EQ(files, row.at("files (role: filename, size_bytes)"));
        EXPECT_EQ(m.engine_id, "quellora.video.seedvr2");
        EXPECT_EQ(m.engine_kind, "seedvr2");
        EXPECT_EQ(m.family, "seedvr2_3b");
        EXPECT_EQ(m.license_name, "Apache-2.0");
        EXPECT_EQ(m.commercial_use_allowed, true);
        EXPECT_TRUE(m.automated_download_allowed);
        EXPECT_FALSE(m.terms_acceptance_required);
        EXPECT_EQ(m.support_tier, "labs");
        // The compiled catalog leaves the total at 0 even though the individual files have sizes.
        EXPECT_EQ(m.total_size_bytes, 0u);
        EXPECT_FALSE(m.installed);
    }
    // The shared autoencoder is one file: identical in both models.
    EXPECT_EQ(manifest.video_models[0].files[1], manifest.video_models[1].files[1]);
}

// Checks relations inside the catalog instead of single fields: pairing must be mutual, and ids
// are matched with their exact case.
TEST(BuiltInCatalog, PairsLookupsAndRevision) {
    const auto manifest = catalog::built_in();
    for (const auto& m : manifest.models) {
        if (m.pair_with.empty()) continue;
        const auto* partner = manifest.find_model(m.pair_with);
        ASSERT_NE(partner, nullptr) << m.model_id;
        // If A names B as its partner, B must name A. A chain from A to B to C would fail here.
        EXPECT_EQ(partner->pair_with, m.model_id);
    }
    ASSERT_NE(manifest.find_model("span_photo_x4"), nullptr);
    EXPECT_EQ(manifest.find_model("SPAN_PHOTO_X4"), nullptr);
    EXPECT_NE(manifest.find_video_model("seedvr2_3b_fp8"), nullptr);

    // The revision is the SHA-1 of the catalog's source text, filled in by the build.
    const std::string text = test_support::read_file(QUELLORA_SOURCE_DIR "/resources/catalog.json");
    // An empty text would also hash to 40 characters, so the test stops here rather than compare a
    // digest of nothing.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(manifest.catalog_revision, sha1_hex(text));
    EXPECT_EQ(manifest.catalog_revision.size(), 40u);
}

// Joins three tables: the model rows set the order, the file names come by model_id and the sizes
// by filename, since several models may share a file. Two maps filled along the way check
// consistency between models.
TEST(BuiltInEditModels, MatchTheTables) {
    const auto models = editing::read_edit_models(*embedded::resource("edit_models.json"));
    const auto rows = parse_table(test_tables::kEditModels);
    const auto roles = by_first_column(test_tables::kEditFiles, "model_id");
    const auto sizes = by_first_column(test_tables::kEditSizes, "filename");
    ASSERT_EQ(models.size(), 8u);
    ASSERT_EQ(rows.size(), 8u);
    std::map<std::string, catalog::ModelFile> seen_files;
    std::map<std::string, std::pair<std::string, std::string>> family_links;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const editing::EditModel& m = models[i];
        SCOPED_TRACE(row.at("model_id"));
        EXPECT_EQ(m.model_id, row.at("model_id"));
        EXPECT_EQ(m.name, row.at("name"));
        EXPECT_EQ(m.family, row.at("family"));
        EXPECT_EQ(m.quantization, row.at("quantization"));
        EXPECT_EQ(std::to_string(m.default_steps), row.at("default_steps"));
        EXPECT_EQ(m.cfg_scale, std::stod(row.at("cfg_scale")));
        EXPECT_EQ(std::to_string(m.min_unified_memory_gb), row.at("min_unified_memory_gb"));
        EXPECT_EQ(std::to_string(m.min_vram_gb), row.at("min_vram_gb"));
        EXPECT_EQ(m.license_name, "Apache-2.0");
        EXPECT_FALSE(m.terms_acceptance_required);
        EXPECT_TRUE(m.automated_download_allowed);
        EXPECT_EQ(m.source_url.rfind("https://", 0), 0u);
        EXPECT_EQ(m.license_url.rfind("https://", 0), 0u);
        // try_emplace stores the links for the first model of a family and leaves them alone
        // afterwards, so each later model is compared with the first.
        auto [links, inserted] = family_links.try_emplace(m.family, m.license_url, m.source_url);
        if (!inserted) {
            EXPECT_EQ(links->second, std::make_pair(m.license_url, m.source_url));
        }

        std::vector<std::string> expected_roles;
        // The fixed role order is part of the expectation: a model listing its vae before its
        // text_encoder would fail even with the right files.
        for (const char* role : {"diffusion", "text_encoder", "vision", "vae"}) {
            const std::string& cell = roles.at(m.model_id).at(role);
            if (cell == "(none)") continue;
            expected_roles.push_back(std::string(role) + "=" + cell);
        }
        std::vector<std::string> actual_roles;
        for (const auto& f : m.files) {
            actual_roles.push_back(f.role + "=" + f.filename);
            EXPECT_EQ(std::to_string(f.size_bytes), sizes.at(f.filename).at("size_bytes")) << f.filename;
            expect_addresses(f.filename, f.sha256, f.download_url);
            // The family is part of the key, so two families may use one filename for different
            // files. Within a family, a repeat must equal the first sighting in all compared
            // fields.
            auto [it, first] = seen_files.try_emplace(m.family + "/" + f.filename, f);
            if (!first) {
                EXPECT_EQ(it->second, f) << "one file name, one file within a family";
            }
        }
        EXPECT_EQ(actual_roles, expected_roles);
    }
    // Counted before the next line, because operator[] would add an empty entry for a family that
    // is not there.
    EXPECT_EQ(family_links.size(), 2u);
    EXPECT_NE(family_links["qwen-image-edit-2511"], family_links["flux2-klein-4b"]);
}
