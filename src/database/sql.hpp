#pragma once
// Statement helpers of the job store: every value goes in as a bound parameter, every foreign
// error leaves as AppError, and result columns are read strictly: a stored value of the wrong type
// or out of range for its field fails the read with a database error instead of becoming a silent
// default.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/media_item.hpp"

namespace quellora::database {

// Runs `body`, turning SQLite's and the standard library's exceptions into AppError.
template <class F>
decltype(auto) guarded(F&& body) {
    try {
        return body();
    } catch (...) {
        rethrow_as_app_error();
    }
}

inline void bind_value(SQLite::Statement& st, int index, std::string_view v) { st.bind(index, std::string(v)); }
inline void bind_value(SQLite::Statement& st, int index, const std::string& v) { st.bind(index, v); }
inline void bind_value(SQLite::Statement& st, int index, const char* v) { st.bind(index, v); }
inline void bind_value(SQLite::Statement& st, int index, std::int64_t v) { st.bind(index, v); }
inline void bind_value(SQLite::Statement& st, int index, double v) { st.bind(index, v); }

// A prepared statement with `args` bound to ?1, ?2, … in order.
template <class... Args>
SQLite::Statement prepare(SQLite::Database& db, const std::string& sql, const Args&... args) {
    SQLite::Statement st(db, sql);
    int index = 1;
    (bind_value(st, index++, args), ...);
    return st;
}

// Runs one statement without result rows; returns the number of rows it changed.
template <class... Args>
int run(SQLite::Database& db, const std::string& sql, const Args&... args) {
    return prepare(db, sql, args...).exec();
}

std::string text_column(SQLite::Statement& row, int index);
std::int64_t int64_column(SQLite::Statement& row, int index);
// The first column of every row of `sql`, read as text.
std::vector<std::string> text_rows(SQLite::Database& db, const std::string& sql);

// A query read straight from SQLite for the listings that run on every snapshot: no object per
// column, and texts are seen in place, so a row can be assigned into strings that already hold
// room for it. Columns are read as strictly as by the helpers above, with the same messages.
class Cursor {
public:
    Cursor(SQLite::Database& db, const std::string& sql);
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor();

    void bind(int index, std::string_view text);
    // False after the last row; a failure throws SQLite's error.
    bool step();

    // Valid until the next step.
    std::string_view text(int index);
    std::int64_t int64(int index);
    std::uint32_t uint32(int index);
    // Negative stored values read as 0.
    std::uint64_t count(int index);
    double real(int index);

private:
    void expect_type(int index, int expected, int also = -1);

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The statuses of a job in flight, as an SQL list for "status IN ".
inline constexpr const char* kInFlight = "('queued','starting','running','cancelling')";

// The fifteen media columns of a listed row. The preview itself is never read here: column 9 is
// its revision, which media_from_row turns into the preview's address.
inline constexpr const char* kMediaColumns =
    "id, path, name, kind, width, height, frame_count, fps, duration_seconds, preview_revision, "
    "probe_status, error, selected, hdr_format, audio_warning";
// Overwrites every field of `item`, reusing the room its texts already have.
void media_from_row(Cursor& row, types::MediaItem& item);

// Where a listed row belongs: by creation time, ties by insertion order (rowid).
struct ListPosition {
    std::int64_t created_at;
    std::int64_t rowid;
    std::size_t row;  // index of the row as it was read
};
enum class Order { OldestFirst, NewestFirst };

// Sorts `rows`, read in any order, into `order` of their positions. Ordering here is much cheaper
// than letting SQLite sort whole rows: only the positions are sorted, and rows are then swapped
// into place along the cycles of the permutation, never copied.
template <class Row>
void order_rows(std::vector<Row>& rows, std::vector<ListPosition>& positions, Order order) {
    const auto earlier = [](const ListPosition& a, const ListPosition& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.rowid < b.rowid;
    };
    if (order == Order::OldestFirst) {
        std::sort(positions.begin(), positions.end(), earlier);
    } else {
        std::sort(positions.begin(), positions.end(), [&](const ListPosition& a, const ListPosition& b) { return earlier(b, a); });
    }
    // target[i]: where the row now at i belongs.
    std::vector<std::size_t> target(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) target[positions[i].row] = i;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        while (target[i] != i) {
            const std::size_t j = target[i];
            std::swap(rows[i], rows[j]);
            std::swap(target[i], target[j]);
        }
    }
}

// Reads every row of `query` into `rows` with `read(query, row)`, overwriting the rows already
// there (their texts keep their room) and dropping those left over, then puts them into `order` by
// the creation time and rowid each row carries in the columns given.
template <class Row, class Read>
void read_ordered_rows(Cursor& query, std::vector<Row>& rows, Order order, int created_at_column, int rowid_column,
                       Read&& read) {
    std::vector<ListPosition> positions;
    positions.reserve(rows.size());
    std::size_t count = 0;
    while (query.step()) {
        if (count == rows.size()) rows.emplace_back();
        read(query, rows[count]);
        positions.push_back({query.int64(created_at_column), query.int64(rowid_column), count});
        ++count;
    }
    rows.resize(count);
    order_rows(rows, positions, order);
}

}  // namespace quellora::database
