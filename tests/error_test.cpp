/*
 * Checks what AppError shows for each kind of failure and how other exceptions become one. Every
 * kind has a display text, which what() and the JSON form repeat, and a diagnostic text that names
 * the kind and quotes the message. The last test sends foreign exceptions through
 * rethrow_as_app_error and looks at the kind or text that comes out.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>
#include <filesystem>

#include "core/error.hpp"
#include "json/json.hpp"

using namespace quellora;

TEST(AppError, DisplayDiagnosticAndJsonForms) {
    const std::error_code enoent(ENOENT, std::generic_category());
    // Config, validation, worker and download errors display their bare message, while the other
    // kinds put a prefix before it. The diagnostic leaves that prefix out and escapes quotes
    // inside the message.
    struct Case {
        AppError error;
        const char* display;
        const char* diagnostic;
    } cases[] = {
        {AppError::config("home directory unavailable"), "home directory unavailable", R"(Config("home directory unavailable"))"},
        {AppError::validation("An update is being installed"), "An update is being installed",
         R"(Validation("An update is being installed"))"},
        {AppError::worker("w"), "w", R"(Worker("w"))"},
        {AppError::download("d \"q\""), "d \"q\"", R"(Download("d \"q\""))"},
        {AppError::io(enoent), "I/O error: No such file or directory", R"(Io("No such file or directory"))"},
        {AppError::database("locked"), "database error: locked", R"(Database("locked"))"},
        {AppError::json("missing field `id`"), "invalid JSON: missing field `id`", R"(Json("missing field `id`"))"},
        {AppError::network("timeout"), "network error: timeout", R"(Network("timeout"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_STREQ(c.error.what(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        // The JSON form is one string holding the display text, never an object.
        json::Value v = json::parse(c.error.to_json());
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(v.get<std::string>(), c.display);
    }
}

TEST(AppError, OnlyWrappingKindsHaveASource) {
    EXPECT_FALSE(AppError::config("x").has_source());
    // An error that wraps no system error returns an empty code, which tests as false.
    EXPECT_FALSE(AppError::config("x").io_code());
    const AppError io = AppError::io(std::error_code(EACCES, std::generic_category()));
    EXPECT_TRUE(io.has_source());
    EXPECT_EQ(io.io_code().value(), EACCES);
}

TEST(AppError, ForeignExceptionsAreTranslatedAtTheBoundary) {
    // rethrow_as_app_error takes no argument and works on the exception being handled, so it has
    // to be called inside a catch block. The outer handler takes only AppError; anything left
    // untranslated escapes and fails the test.
    auto translate = [](auto thrower) -> AppError {
        try {
            try {
                thrower();
            } catch (...) {
                rethrow_as_app_error();
            }
        } catch (const AppError& e) {
            return e;
        }
        return AppError::config("nothing thrown");
    };
    EXPECT_EQ(translate([] { (void)std::filesystem::file_size("/nonexistent/quellora"); }).kind(), AppError::Kind::Io);
    EXPECT_EQ(translate([] { throw SQLite::Exception("no such table: x"); }).display(), "database error: no such table: x");
    EXPECT_EQ(translate([] { json::parse("{"); }).kind(), AppError::Kind::Json);
    // An error that is already an AppError passes through without being wrapped again or given a
    // prefix.
    EXPECT_EQ(translate([] { throw AppError::validation("kept"); }).display(), "kept");
    // A standard exception with no kind of its own ends up as Config.
    EXPECT_EQ(translate([] { throw std::runtime_error("odd"); }).kind(), AppError::Kind::Config);
}
