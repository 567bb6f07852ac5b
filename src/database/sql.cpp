/*
 * Reads and binds SQLite values for the job store, through SQLiteCpp statements or through a
 * cursor on the C interface. Both ways check a column's stored type before fetching it, because
 * SQLite would otherwise convert the value silently, and both report a mismatch with the same
 * message. A cursor is prepared, bound, then stepped, and its columns may be read only after a
 * step that returned true. SQLite's own failures leave here as SQLite::Exception, so callers wrap
 * their work in something like guarded.
 */
#include "database/sql.hpp"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#include "core/error.hpp"

namespace quellora::database {

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

[[noreturn]] void wrong_type(int type, int index, const char* name) {
    throw AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index, name));
}

SQLite::Column typed_column(SQLite::Statement& row, int index, int expected) {
    SQLite::Column column = row.getColumn(index);
    const int type = column.getType();
    if (type != expected) wrong_type(type, index, row.getColumnName(index));
    return column;
}

[[noreturn]] void out_of_range(std::int64_t value, int index) {
    throw AppError::database(fmt::format("Integer {} out of range at index {}", value, index));
}

// Shared range check: both 0 and 4,294,967,295 pass, while -1 and 4,294,967,296 throw.
std::uint32_t to_uint32(std::int64_t value, int index) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) out_of_range(value, index);
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string text_column(SQLite::Statement& row, int index) {
    return typed_column(row, index, SQLITE_TEXT).getString();
}

std::int64_t int64_column(SQLite::Statement& row, int index) {
    return typed_column(row, index, SQLITE_INTEGER).getInt64();
}

std::vector<std::string> text_rows(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement query(db, sql);
    std::vector<std::string> texts;
    while (query.executeStep()) texts.push_back(text_column(query, 0));
    return texts;
}

// ---- Cursor -------------------------------------------------------------------------------------

Cursor::Cursor(SQLite::Database& db, const std::string& sql) : db_(db.getHandle()) {
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    // SQLite leaves stmt_ null when preparing fails, so nothing leaks although the destructor does
    // not run for a constructor that throws.
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
}

Cursor::~Cursor() { sqlite3_finalize(stmt_); }

void Cursor::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
    // first step.
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
}

bool Cursor::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(db_, rc);
}

// The default of -1 for `also` equals no SQLite type code, so a single type is accepted unless a
// second is named.
void Cursor::expect_type(int index, int expected, int also) {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != expected && type != also) wrong_type(type, index, sqlite3_column_name(stmt_, index));
}

std::string_view Cursor::text(int index) {
    expect_type(index, SQLITE_TEXT);
    // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of that
    // same UTF-8 form. Taking the length from it keeps embedded zero bytes.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::int64_t Cursor::int64(int index) {
    expect_type(index, SQLITE_INTEGER);
    return sqlite3_column_int64(stmt_, index);
}

std::uint32_t Cursor::uint32(int index) { return to_uint32(int64(index), index); }

std::uint64_t Cursor::count(int index) {
    const std::int64_t value = int64(index);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

double Cursor::real(int index) {
    // Whole numbers may be stored as integers, so these are accepted too and converted to double.
    expect_type(index, SQLITE_FLOAT, SQLITE_INTEGER);
    return sqlite3_column_double(stmt_, index);
}

}  // namespace quellora::database
