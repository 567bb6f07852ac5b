#include "database/sql.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#include "app/error.hpp"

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

SQLite::Column typed_column(SQLite::Statement& row, int index, int expected, int also = -1) {
    SQLite::Column column = row.getColumn(index);
    const int type = column.getType();
    if (type != expected && type != also) {
        throw AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                                             row.getColumnName(index)));
    }
    return column;
}

[[noreturn]] void out_of_range(std::int64_t value, int index) {
    throw AppError::database(fmt::format("Integer {} out of range at index {}", value, index));
}

}  // namespace

std::string text_column(SQLite::Statement& row, int index) {
    return typed_column(row, index, SQLITE_TEXT).getString();
}

std::int64_t int64_column(SQLite::Statement& row, int index) {
    return typed_column(row, index, SQLITE_INTEGER).getInt64();
}

std::uint32_t uint32_column(SQLite::Statement& row, int index) {
    const std::int64_t value = int64_column(row, index);
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) out_of_range(value, index);
    return static_cast<std::uint32_t>(value);
}

std::uint64_t count_column(SQLite::Statement& row, int index) {
    const std::int64_t value = int64_column(row, index);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

double real_column(SQLite::Statement& row, int index) {
    return typed_column(row, index, SQLITE_FLOAT, SQLITE_INTEGER).getDouble();
}

}  // namespace quellora::database
