// Media library operations of the job store: the `media` table.
#include <algorithm>
#include <limits>

#include "database/database.hpp"
#include "database/sql.hpp"

namespace quellora::database {

namespace {

// Only the first row is taken, and no row gives an empty optional. The item takes over the column
// values before the caller's cursor is destroyed, because the cursor's text views do not outlive
// it.
std::optional<types::MediaItem> read_one_media(Cursor& query) {
    if (!query.step()) return std::nullopt;
    types::MediaItem item;
    media_from_row(query, item);
    return item;
}

// SQLite integers are signed 64-bit. Without the cap, a value of 2^63 or more would be stored as a
// negative number, which Cursor::count reads back as 0.
std::int64_t clamp_to_int64(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The cap matches the range Cursor::uint32 accepts. A stored width of 5,000,000,000 would make
// later reads of that row throw, so it goes in as 4,294,967,295.
std::int64_t clamp_to_uint32(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The trailing space matters: callers append their WHERE clause directly.
const std::string kSelectMedia = std::string("SELECT ") + kMediaColumns + " FROM media ";
// A walk of the covering listing index alone, ordered afterwards; the table rows, with their
// previews, are never read.
const std::string kListMedia =
    std::string("SELECT ") + kMediaColumns + ", created_at, rowid FROM media INDEXED BY media_listing_idx";

}  // namespace

// The column numbers follow the order of kMediaColumns, so a column added or moved there has to be
// changed here too, and in the positions list_media passes for created_at and rowid.
void media_from_row(Cursor& row, types::MediaItem& item) {
    item.id = row.text(0);
    item.path = row.text(1);
    item.name = row.text(2);
    item.kind = row.text(3);
    item.width = row.uint32(4);
    item.height = row.uint32(5);
    item.frame_count = row.count(6);
    item.fps = row.real(7);
    item.duration_seconds = row.real(8);
    // Needs item.id from the first assignment, since the address is built from the id and the
    // revision.
    item.preview_data_url = types::media_preview_address(item.id, row.int64(9));
    item.probe_status = row.text(10);
    item.error = row.text(11);
    item.selected = row.int64(12) != 0;
    item.hdr_format = row.text(13);
    item.audio_warning = row.text(14);
}

std::vector<types::MediaItem> Database::list_media() {
    std::vector<types::MediaItem> items;
    list_media(items);
    return items;
}

// Rows already in `items` are overwritten in place, so a caller that keeps its vector saves
// allocations. If a row fails to read, the vector is left partly overwritten and not yet ordered.
void Database::list_media(std::vector<types::MediaItem>& items) {
    guarded([&] {
        // INDEXED BY makes the prepare fail if the index is missing or unusable, instead of
        // quietly falling back to a scan of the table. A column added to kMediaColumns therefore
        // belongs in the index as well.
        Cursor query(connection_, kListMedia);
        // Columns 15 and 16: created_at and rowid, after the media columns.
        read_ordered_rows(query, items, Order::OldestFirst, 15, 16, media_from_row);
    });
}

std::optional<types::MediaItem> Database::get_media(std::string_view id) {
    return guarded([&] {
        Cursor query(connection_, kSelectMedia + "WHERE id=?1");
        query.bind(1, id);
        return read_one_media(query);
    });
}

std::optional<types::MediaItem> Database::get_media_by_path(std::string_view path) {
    return guarded([&] {
        Cursor query(connection_, kSelectMedia + "WHERE path=?1");
        query.bind(1, path);
        return read_one_media(query);
    });
}

// Returns false when the row was ignored because it conflicts with a stored one; the existing row
// then stays as it was.
bool Database::insert_media(std::string_view id, std::string_view path, std::string_view name, std::string_view kind) {
    bool added = false;
    // One unit, so that two rows can never both be taken for the first of an empty library.
    in_transaction([&] {
        // Gives exactly one row: 1 for an empty table, otherwise 0. The number goes straight into
        // `selected`, so the first item of a library starts out selected and later ones do not.
        SQLite::Statement empty(connection_, "SELECT CASE WHEN EXISTS(SELECT 1 FROM media) THEN 0 ELSE 1 END");
        empty.executeStep();
        const std::int64_t selected = empty.getColumn(0).getInt64();
        added = run(connection_,
                    "INSERT OR IGNORE INTO media (id, path, name, kind, selected, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    id, path, name, kind, selected, now_()) > 0;
    });
    return added;
}

void Database::clear_media() {
    guarded([&] { connection_.exec("DELETE FROM media"); });
}

// If the removed item was the selected one, the selection passes to the oldest one left. An
// unknown id reads no row and deletes nothing, without an error.
void Database::remove_media(std::string_view id) {
    // One unit: a removal cut short must not leave the library without a selection.
    in_transaction([&] {
        SQLite::Statement row = prepare(connection_, "SELECT selected FROM media WHERE id=?1", id);
        const bool was_selected = row.executeStep() && int64_column(row, 0) != 0;
        // Ends the read before the same table is changed; the statement object itself lives until
        // the end of the body.
        row.reset();
        run(connection_, "DELETE FROM media WHERE id=?1", id);
        if (was_selected) {
            // The order is that of list_media, so the new selection is the first listed item. With
            // the table now empty the subquery yields NULL, which matches no rowid, and nothing is
            // updated.
            connection_.exec(
                "UPDATE media SET selected=1 WHERE rowid="
                "(SELECT rowid FROM media ORDER BY created_at ASC, rowid ASC LIMIT 1)");
        }
    });
}

void Database::select_media(std::string_view id) {
    in_transaction([&] {
        connection_.exec("UPDATE media SET selected=0");
        // The clearing comes first so that at most one row ends up selected. An unknown id changes
        // 0 rows and throws inside the transaction body, not after it, which is what lets the
        // clearing be undone with it.
        if (run(connection_, "UPDATE media SET selected=1 WHERE id=?1", id) == 0) {
            throw AppError::database("Query returned no rows");
        }
    });
}

// Puts the item back among those pending_probe_paths returns. Size, frame figures and preview of
// an earlier probe stay readable until a new result overwrites them.
void Database::start_media_probe(std::string_view path) {
    guarded([&] { run(connection_, "UPDATE media SET probe_status='pending', error='' WHERE path=?1", path); });
}

void Database::update_media_probe(std::string_view path, const MediaProbe& probe) {
    guarded([&] {
        // SQLite evaluates the right-hand sides against the row as it was, so the CASE compares ?8
        // with the old picture although the same statement replaces it. With revision 1000 and a
        // clock value of 1000, a different picture gets max(1000, 1001) = 1001; the same picture
        // keeps 1000.
        run(connection_,
            "UPDATE media SET kind=?2, width=?3, height=?4, frame_count=?5, fps=?6, duration_seconds=?7, "
            "preview_data_url=?8, hdr_format=?9, audio_warning=?10, probe_status='ready', error='', "
            // Strictly increasing with each new picture, so an address never names two; kept for the
            // same picture, so the page knows a picture it failed to show; 0 while there is none.
            "preview_revision=CASE WHEN ?8='' THEN 0 "
            "WHEN preview_revision > 0 AND preview_data_url=?8 THEN preview_revision "
            "ELSE max(?11, preview_revision + 1) END "
            "WHERE path=?1",
            path, std::string_view(probe.kind), clamp_to_uint32(probe.width), clamp_to_uint32(probe.height),
            clamp_to_int64(probe.frame_count), probe.fps, probe.duration_seconds,
            std::string_view(probe.preview_data_url), std::string_view(probe.hdr_format),
            std::string_view(probe.audio_warning), now_());
    });
}

void Database::fail_media_probe(std::string_view path, std::string_view error) {
    guarded([&] { run(connection_, "UPDATE media SET probe_status='failed', error=?2 WHERE path=?1", path, error); });
}

// Both queries return a text and a revision in the same places, so one reading path serves them; a
// revision-only read comes back with an empty picture. An unknown id gives an empty optional.
std::optional<types::StoredPreview> Database::stored_preview(std::string_view id, types::PreviewRead read) {
    // In the table the revision lies behind the picture: the index has it without the picture.
    static const std::string kRevision = "SELECT '', preview_revision FROM media INDEXED BY media_listing_idx WHERE id=?1";
    static const std::string kPicture = "SELECT preview_data_url, preview_revision FROM media WHERE id=?1";
    return guarded([&]() -> std::optional<types::StoredPreview> {
        Cursor query(connection_, read == types::PreviewRead::Revision ? kRevision : kPicture);
        query.bind(1, id);
        if (!query.step()) return std::nullopt;
        // The text is copied because the view from the cursor ends with it.
        return types::StoredPreview{std::string(query.text(0)), query.int64(1)};
    });
}

std::vector<std::string> Database::pending_probe_paths() {
    return guarded([&] {
        return text_rows(connection_, "SELECT path FROM media WHERE probe_status='pending' ORDER BY created_at ASC, rowid ASC");
    });
}

}  // namespace quellora::database
