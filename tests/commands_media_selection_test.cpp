// Media kinds by name, the normalised selection (dedup, folder order, limits) and folder scans.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "commands/media_kinds.hpp"
#include "commands/media_selection.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quellora::commands {
namespace {

namespace fs = std::filesystem;

// A temporary folder under its canonical path, as the selection reports paths, with files made by
// name.
class TempFolder {
public:
    // The name may hold folders, as in "set/sub/deep.jpg", and no test makes them first. The
    // returned path starts at the canonical root, so it can be compared directly with what the
    // selection reports.
    fs::path touch(const std::string& name) const {
        const fs::path p = root_ / name;
        test_support::write_file(p, "x");
        return p;
    }
    const fs::path& path() const { return root_; }

private:
    test_support::TempDir dir_;
    // Must stay below dir_: members are initialised in declaration order, and canonical() fails on
    // a folder that does not exist yet.
    fs::path root_ = fs::canonical(dir_.path());
};

// Gives the AppError's display text, or "" when the body returns normally, so a missing refusal
// shows up as a text mismatch. Other exception types pass through and fail the test by themselves.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const AppError& e) {
        return e.display();
    }
    return "";
}

TEST(MediaKinds, ByExtension) {
    // An expected "" stands for no kind. Only the text after the last dot counts, whatever its
    // case, so "archive.jpg.zip" is judged as zip. A leading dot starts a name, not an extension:
    // ".jpg" has none, while "..jpg" has the stem "." and the extension jpg.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Photo.JPG", "image"}, {"clip.MKV", "video"}, {"a/b/raw.cr3", "image"}, {"x.divx", "video"},
        {".jpg", ""},           {"notes.txt", ""},     {"archive.jpg.zip", ""},   {"noext", ""},
        {"..jpg", "image"},     {"dir/..", ""},        {"a.\xff\xfe", ""},        {"Straße.Webm", "video"},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::string(media_kind(name).value_or("")), kind);
    }
    EXPECT_EQ(extension("model.SafeTensors"), "safetensors");
    // A name without a dot gives nullopt, not an empty string.
    EXPECT_EQ(extension("model"), std::nullopt);
}

TEST(MediaSelection, FilesFoldersAndDuplicates) {
    TempFolder dir;
    const fs::path c = dir.touch("set/c.jpg");
    dir.touch("set/B.jpg");
    dir.touch("set/a.jpg");
    dir.touch("set/notes.txt");
    dir.touch("set/sub/deep.jpg");
    // The link lies outside "set", so the folder scan does not meet it. It counts as a duplicate
    // only once it is resolved to c.jpg.
    fs::create_symlink(c, dir.path() / "link.jpg");

    // The file named first keeps its place, the folder then adds only what is new, and the link
    // adds nothing. Within the folder a.jpg precedes B.jpg, which plain byte order would reverse;
    // notes.txt and the nested deep.jpg are left out.
    const auto list = normalize_media_paths(
        {c.string(), (dir.path() / "set").string(), (dir.path() / "link.jpg").string()});
    std::vector<std::string> names;
    for (const auto& e : list.entries) names.push_back(e.path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"c.jpg", "a.jpg", "B.jpg"}));

    // A file of the wrong type is refused when named directly, although the same file was silently
    // passed over inside its folder above.
    EXPECT_EQ(refusal([&] { normalize_media_paths({(dir.path() / "set/notes.txt").string()}); }),
              "unsupported media file type");
    EXPECT_EQ(refusal([&] { normalize_media_paths({"/nonexistent/x.jpg"}); }),
              "media path is unavailable: /nonexistent/x.jpg");
    // The device exists but is neither a regular file nor a folder, so it gets its own message
    // instead of the one about file types.
    EXPECT_EQ(refusal([&] { normalize_media_paths({"/dev/null"}); }),
              "media selection is not a file or directory: /dev/null");
}

TEST(MediaSelection, NonUtf8PathIsRefusedNotRenamed) {
    TempFolder dir;
    // The byte 0xff cannot occur in valid UTF-8. The hex escape ends at the dot because a dot is
    // not a hex digit; a letter from a to f there would be read as part of the escape.
    const fs::path odd = dir.touch("bad\xff.jpg");
    // rfind with position 0 tests only for the prefix, leaving open how the unreadable path is
    // printed after it.
    EXPECT_EQ(refusal([&] { normalize_media_paths({odd.string()}); }).rfind("media path is not valid UTF-8: ", 0), 0u);
    // Here the file's own name is plain, so the refusal has to come from the folder's name.
    const fs::path odd_folder = dir.touch("odd\xff/a.jpg").parent_path();
    EXPECT_EQ(refusal([&] { normalize_media_paths({odd_folder.string()}); }).rfind("media path is not valid UTF-8: ", 0), 0u);
    EXPECT_EQ(refusal([&] { scan_media_folder(odd_folder.string()); }).rfind("media path is not valid UTF-8: ", 0), 0u);
}

// Inside a folder only regular media files count: a dangling link (whatever its name) or a name
// that cannot be stored as text is passed over, and the rest of the folder is still found.
TEST(MediaSelection, FolderSkipsDanglingLinksAndNonTextNames) {
    TempFolder dir;
    const fs::path good = dir.touch("set/good.jpg");
    dir.touch("set/bad\xff.jpg");
    fs::create_symlink(dir.path() / "gone.jpg", dir.path() / "set/dangling.jpg");
    fs::create_symlink(dir.path() / "gone", dir.path() / "set/dangling");

    EXPECT_EQ(scan_media_folder((dir.path() / "set").string()), std::vector<std::string>{good.string()});
    const auto list = normalize_media_paths({(dir.path() / "set").string()});
    // An assertion that stops the test, because the next line indexes the first entry.
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].path, good);
}

TEST(MediaSelection, LimitCountsDistinctFilesOnly) {
    NormalizedMediaList list;
    // The paths are made up, so the list can be filled to its limit without creating a file for
    // each entry.
    for (std::size_t i = 0; i < kMaxMediaSelection; ++i) push_normalized_media(list, "/m/" + std::to_string(i), "image");
    // The list is already full here, so this passes only if the duplicate is recognised before the
    // limit is checked.
    push_normalized_media(list, "/m/0", "image");  // a duplicate never counts
    EXPECT_EQ(list.entries.size(), kMaxMediaSelection);
    EXPECT_EQ(refusal([&] { push_normalized_media(list, "/m/new", "image"); }), "too many media files were selected");
}

TEST(MediaScan, ListsDirectMediaFilesSorted) {
    TempFolder dir;
    dir.touch("b.JPG");
    dir.touch("A.mp4");
    dir.touch("c.txt");
    dir.touch("sub/d.jpg");
    const auto texts = scan_media_folder(dir.path().string());
    // The results are full paths with the case of the names kept; c.txt and the file below sub are
    // absent.
    EXPECT_EQ(texts, (std::vector<std::string>{(dir.path() / "A.mp4").string(), (dir.path() / "b.JPG").string()}));
    EXPECT_EQ(refusal([&] { scan_media_folder((dir.path() / "b.JPG").string()); }), "selected path is not a directory");
    EXPECT_EQ(refusal([&] { scan_media_folder("/nonexistent"); }), "selected directory is unavailable");
}

TEST(MediaScan, FolderOverTheLimitIsRefusedLikeADroppedFolder) {
    TempFolder dir;
    // Exactly kMaxMediaSelection files are still accepted; the one added afterwards makes the
    // whole scan fail instead of shortening the list.
    for (std::size_t i = 0; i < kMaxMediaSelection; ++i) dir.touch(std::to_string(i) + ".jpg");
    EXPECT_EQ(scan_media_folder(dir.path().string()).size(), kMaxMediaSelection);
    dir.touch("late.png");
    // Cut to the limit in listing order, the scan used to drop files the user never heard of.
    EXPECT_EQ(refusal([&] { scan_media_folder(dir.path().string()); }), "too many media files were selected");
    EXPECT_EQ(refusal([&] { normalize_media_paths({dir.path().string()}); }), "too many media files were selected");
}

}  // namespace
}  // namespace quellora::commands
