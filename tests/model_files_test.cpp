/*
 * Checks how the catalog decides whether a model is present on disk and whether it can be obtained
 * at all. File names are vetted, contents are compared with an expected size and digest, and
 * refresh_install_state writes its findings into a manifest that the tests read back. Sparse files
 * of the catalogued size are enough there, because the install state rests on size and file type,
 * not on content. The manifest holds the result of the latest refresh, so a test that changes the
 * folder refreshes again before it looks.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "support/model_file_fixtures.hpp"

using namespace quellora;
using quellora::test_support::make_sparse_file;
using quellora::test_support::models_at;
using quellora::test_support::TempDir;
using quellora::test_support::write_file;
namespace fs = std::filesystem;

namespace {

// SHA-256 of zero bytes. Besides the empty file it also serves as a well-formed digest that cannot
// match "abc".
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Image models are searched first, then video models. The id must exist in one of the two lists,
// because the second lookup is dereferenced unchecked.
bool installed(const catalog::CatalogManifest& m, std::string_view id) {
    if (const auto* model = m.find_model(id)) return model->installed;
    return m.find_video_model(id)->installed;
}

}  // namespace

TEST(SafeModelFilename, Table) {
    // The explicit length 3 keeps the bytes from the NUL onwards. A view made from the bare
    // literal would end at "a", which is an acceptable name.
    const std::string_view unsafe[] = {"", ".", "..", "/x", "a/b", "a/", "a/.", "/", std::string_view("a\0b", 3)};
    for (std::string_view bad : unsafe) {
        try {
            catalog::safe_model_filename(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Validation);
            EXPECT_STREQ(e.what(), "model catalog contains an unsafe filename");
        }
    }
    // Accepted names come back unchanged. A leading dot is no reason for refusal, as "..." and
    // ".hidden" show, and a backslash is an ordinary character in a name here.
    for (std::string_view good : {"...", ".hidden", "a b.pth", "a\\b", "seedvr2_3b"}) {
        EXPECT_EQ(catalog::safe_model_filename(good), good);
    }
}

TEST(Sha256File, KnownDigests) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    EXPECT_EQ(catalog::sha256_file(dir / "empty"), kEmptySha);
    EXPECT_EQ(catalog::sha256_file(dir / "abc"), kAbcSha);

    // One byte past the buffer: the tail must be hashed too.
    std::string big(1024 * 1024 + 1, '\0');
    // The cast keeps the low eight bits, so the bytes run 7, 38, 69 and so on, and at i = 9 the
    // value 286 wraps to 30. Neighbouring bytes differ, unlike in the zero-filled string.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    write_file(dir / "big", big);
    // Against a one-shot digest of the same bytes: the streamed loop must not drop or repeat any.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(big.data(), big.size(), digest, &length, EVP_sha256(), nullptr);
    std::string expected;
    // Two digits per byte with a leading zero: 7 becomes "07". Without the padding the text could
    // fall short of the 64 digits that 32 digest bytes need.
    for (unsigned int i = 0; i < length; ++i) expected += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(catalog::sha256_file(dir / "big"), expected);

    try {
        // An unreadable file must raise an error, never yield a digest, since the digest of
        // nothing is itself a valid value.
        catalog::sha256_file(dir / "missing");
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
    EXPECT_THROW(catalog::sha256_file(dir.path()), AppError);  // a directory cannot be read
}

TEST(VerifiedFile, Table) {
    TempDir dir;
    write_file(dir / "abc", "abc");
    fs::create_directory(dir / "folder");
    // The size compared is that of the file behind the link, 3 bytes, not the length of the link
    // itself.
    fs::create_symlink(dir / "abc", dir / "link");
    std::string upper = kAbcSha;
    // std::toupper is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is compared without regard to case but over its whole length: 63 or 65 digits
    // fail although the shared part matches. The folder and the missing file are paired with size
    // 0 and the empty digest, so neither may pass for an empty file.
    struct Case {
        const char* file;
        std::uint64_t size;
        std::string sha;
        bool expected;
    } cases[] = {
        {"abc", 3, kAbcSha, true},
        {"abc", 3, upper, true},
        {"link", 3, kAbcSha, true},
        {"abc", 3, kEmptySha, false},
        {"abc", 3, "", false},
        {"abc", 3, kAbcSha.substr(0, 63), false},
        {"abc", 3, kAbcSha + "0", false},
        {"abc", 2, kAbcSha, false},
        {"abc", 4, kAbcSha, false},
        {"folder", 0, kEmptySha, false},
        {"missing", 0, kEmptySha, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog::verified_file(dir / c.file, c.size, c.sha), c.expected) << c.file << " " << c.size << " " << c.sha;
    }
}

TEST(VerifiedFile, SizeMismatchIsFoundWithoutReading) {
    // A 6 GB hole would take seconds to hash; a wrong size must answer at once.
    TempDir dir;
    make_sparse_file(dir / "huge", 6783018808ull);
    // The digest could not match this content anyway, so the answer is false either way; hashing
    // the hole would show as a slow test.
    EXPECT_FALSE(catalog::verified_file(dir / "huge", 6783018807ull, kEmptySha));
    EXPECT_FALSE(catalog::verified_file(dir / "huge", 6783018809ull, kEmptySha));
}

TEST(RefreshInstallState, ImageModels) {
    TempDir dir;
    auto manifest = catalog::built_in();
    // These references point into the manifest that the refresh updates in place. span is read
    // again afterwards, so the refresh must not move the model entries.
    const auto& span = *manifest.find_model("span_photo_x4");
    const auto& hat = *manifest.find_model("hat_s_x4");
    const auto& esr = *manifest.find_model("realesrgan_x4plus");
    const auto& swin = *manifest.find_model("swinir_m_real_x4_gan");
    const auto& fb = *manifest.find_model("fbcnn_color");
    make_sparse_file(dir / span.filename, span.size_bytes);      // exact: installed, other content or not
    make_sparse_file(dir / hat.filename, hat.size_bytes - 1);    // one byte short
    make_sparse_file(dir / esr.filename, esr.size_bytes + 1);    // one byte long
    fs::create_directory(dir / swin.filename);                   // a directory in the way
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / fb.filename);  // a link to a directory
    // The literal has to equal the catalogued size of the anime model, since that model is
    // expected to count as installed through the link below.
    make_sparse_file(dir / "elsewhere" / "target", 17938799);
    fs::create_symlink(dir / "elsewhere" / "target", dir / "RealESRGAN_x4plus_anime_6B.pth");

    catalog::refresh_install_state(manifest, models_at(dir.path()));
    EXPECT_TRUE(installed(manifest, "span_photo_x4"));
    EXPECT_EQ(manifest.find_model("span_photo_x4")->installed_path, (dir / span.filename).string());
    // The sparse file has the right length but the wrong content, so the model is listed as
    // installed while the full check still rejects it.
    EXPECT_FALSE(catalog::verified_file(dir / span.filename, span.size_bytes, span.sha256));
    EXPECT_TRUE(installed(manifest, "realesrgan_x4plus_anime_6b"));
    // Nothing was created for the last id; the other four each have something unsuitable at their
    // path. In all five cases the path stays unset along with the flag.
    for (const char* id : {"hat_s_x4", "realesrgan_x4plus", "swinir_m_real_x4_gan", "fbcnn_color", "nafnet_sidd_width64"}) {
        EXPECT_FALSE(installed(manifest, id)) << id;
        EXPECT_FALSE(manifest.find_model(id)->installed_path) << id;
    }
    // A later refresh replaces the earlier state.
    fs::remove(dir / span.filename);
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    EXPECT_FALSE(installed(manifest, "span_photo_x4"));
    EXPECT_FALSE(manifest.find_model("span_photo_x4")->installed_path);
}

TEST(RefreshInstallState, VideoModelsShareTheirFamilyFolder) {
    TempDir dir;
    auto manifest = catalog::built_in();
    const fs::path family = dir / "seedvr2_3b";
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    // The totals hold while the folder is still empty, so they come from the catalog and not from
    // files found. The first is 7284343622 bytes; the second bundle counts the same 501324814-byte
    // file again.
    EXPECT_EQ(manifest.video_models[0].total_size_bytes, 6783018808ull + 501324814ull);
    EXPECT_EQ(manifest.video_models[1].total_size_bytes, 3391544696ull + 501324814ull);

    make_sparse_file(family / "seedvr2_ema_3b_fp16.safetensors", 6783018808ull);
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    EXPECT_FALSE(installed(manifest, "seedvr2_3b"));  // first file present, second missing
    EXPECT_FALSE(manifest.video_models[0].installed_path);

    // Both bundles need this file, so one copy in the family folder completes the two of them, and
    // removing it further down makes both incomplete.
    make_sparse_file(family / "ema_vae_fp16.safetensors", 501324814ull);
    make_sparse_file(family / "seedvr2_ema_3b_fp8_e4m3fn.safetensors", 3391544696ull);
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    EXPECT_TRUE(installed(manifest, "seedvr2_3b"));
    EXPECT_TRUE(installed(manifest, "seedvr2_3b_fp8"));
    // A bundle reports its family folder as its path, where an image model reports its single
    // file.
    EXPECT_EQ(manifest.video_models[0].installed_path, family.string());

    fs::remove(family / "ema_vae_fp16.safetensors");
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    EXPECT_FALSE(installed(manifest, "seedvr2_3b"));
    EXPECT_FALSE(installed(manifest, "seedvr2_3b_fp8"));
}

TEST(RefreshInstallState, EmptyFileListCountsAsInstalledAndPathsAreLossyText) {
    TempDir dir;
    catalog::CatalogManifest manifest;
    catalog::CatalogVideoModel empty;
    // The byte 0xFF never occurs in valid UTF-8. The reported path carries U+FFFD in its place,
    // which is EF BF BD in UTF-8.
    empty.family = "fam\xff";
    manifest.video_models.push_back(empty);
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    // With no files listed there is none that could be missing, so the bundle counts as installed.
    // The stored element is checked because push_back took a copy.
    EXPECT_TRUE(manifest.video_models[0].installed);
    EXPECT_EQ(manifest.video_models[0].installed_path, (dir / "fam").string() + "\xEF\xBF\xBD");
}

TEST(UnavailableReason, Table) {
    using catalog::Obtained;
    // A row gives the digest, the address and the way of obtaining, with an empty reason meaning
    // available. The checksum is judged before the address. The host is compared by its ending, so
    // "invalid.example.test" passes while "MODELS.INVALID." is caught once the user, port, final
    // dot and capitals are set aside.
    struct Case {
        const char* name;
        std::string sha256;
        std::string url;
        Obtained how;
        std::string reason;
    };
    const std::string zeros(64, '0');
    const std::string checksum = "this build has no published checksum for f.pth";
    const std::string address = "this build has no download address for f.pth";
    const Case cases[] = {
        {"published digest and address", kAbcSha, "https://example.test/f.pth", Obtained::Fetched, ""},
        {"a host that merely contains the word", kAbcSha, "https://invalid.example.test/f.pth", Obtained::Fetched, ""},
        {"all-zero digest", zeros, "https://example.test/f.pth", Obtained::Fetched, checksum},
        {"no digest at all", "", "https://example.test/f.pth", Obtained::Fetched, checksum},
        {"reserved placeholder host", kAbcSha, "https://models.invalid/f.pth", Obtained::Fetched, address},
        {"placeholder host in capitals, with user, port and final dot", kAbcSha,
         "https://u@MODELS.INVALID.:443/f.pth", Obtained::Fetched, address},
        {"no address", kAbcSha, "", Obtained::Fetched, address},
        {"both missing: the checksum is named", zeros, "https://models.invalid/f.pth", Obtained::Fetched, checksum},
        // A chosen file is checked against the digest; its address is never used.
        {"imported: no address needed", kAbcSha, "https://models.invalid/f.pth", Obtained::Imported, ""},
        {"imported: the digest is", zeros, "https://example.test/f.pth", Obtained::Imported, checksum},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(catalog::unavailable_reason("f.pth", c.sha256, c.url, c.how), c.reason);
    }
}

TEST(UnavailableReason, TheBuiltInCatalogCarriesItAndARefusalUsesIt) {
    TempDir dir;
    auto manifest = catalog::built_in();
    catalog::refresh_install_state(manifest, models_at(dir.path()));
    // An absent reason turns into "", so an available model can be compared as text like the
    // others. The id must exist, as the lookup is dereferenced directly.
    const auto reason = [&](std::string_view id) { return manifest.find_model(id)->unavailable_reason.value_or(""); };
    EXPECT_EQ(reason("span_photo_x4"), "this build has no published checksum for 4xNomosUni_span_multijpg.pth");
    // The address is named here, which means this model's checksum was accepted first.
    EXPECT_EQ(reason("hat_s_x4"), "this build has no download address for HAT-S_SRx4.pth");
    // Only imported, so only the digest counts.
    EXPECT_EQ(reason("hat_s_x4_face"), "this build has no published checksum for base_95k_interp_a0p1.pth");
    EXPECT_EQ(reason("realesrgan_x4plus"), "");
    // A bundle is unavailable when any one of its files is.
    EXPECT_EQ(manifest.find_video_model("seedvr2_3b")->unavailable_reason,
              "this build has no published checksum for seedvr2_ema_3b_fp16.safetensors");
    // Only an unavailable model carries the key, so the page reads it straight from the record.
    EXPECT_NE(json::compact(*manifest.find_model("span_photo_x4")).find("\"unavailable_reason\":"),
              std::string::npos);
    // The key is left out altogether for an available model, not written as null.
    EXPECT_EQ(json::compact(*manifest.find_model("realesrgan_x4plus")).find("unavailable_reason"),
              std::string::npos);
    try {
        // The refusal carries the same sentence as the model's record, so the user reads one
        // wording in both places.
        catalog::ensure_obtainable(*manifest.find_model("hat_s_x4"), catalog::Obtained::Fetched);
        ADD_FAILURE() << "no refusal";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Validation);
        EXPECT_EQ(e.text(), "this build has no download address for HAT-S_SRx4.pth");
    }
}
