#pragma once
// Statement helpers of the job store: every value goes in as a bound parameter, every foreign
// error leaves as AppError, and result columns are read strictly: a stored value of the wrong type
// or out of range for its field fails the read with a database error instead of becoming a silent
// default.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/error.hpp"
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
std::uint32_t uint32_column(SQLite::Statement& row, int index);
// Negative stored values read as 0.
std::uint64_t count_column(SQLite::Statement& row, int index);
double real_column(SQLite::Statement& row, int index);

// The fifteen media columns, in the order of kMediaColumns.
inline constexpr const char* kMediaColumns =
    "id, path, name, kind, width, height, frame_count, fps, duration_seconds, preview_data_url, "
    "probe_status, error, selected, hdr_format, audio_warning";
types::MediaItem media_from_row(SQLite::Statement& row);

}  // namespace quellora::database
