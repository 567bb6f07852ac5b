/*
 * Gives each test its own database, opened on first use, whose time source is a counter in the
 * fixture instead of the system clock.
 */
#pragma once
// A job store in a fresh temporary directory, with a clock the test moves by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/database.hpp"
#include "support/temp_dir.hpp"

namespace quellora::testing {

class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return dir_.path() / "raza" / "queue.sqlite3"; }

    database::OpenOptions options() {
        database::OpenOptions o;
        // The lambda shares ownership of the counter, so later `set_now` and `advance` calls show
        // in an open database.
        o.now = [clock = clock_] { return *clock; };
        return o;
    }

    database::Database& db() {
        if (!db_) db_ = std::make_unique<database::Database>(database::Database::open(db_path(), options()));
        return *db_;
    }

    void set_now(std::int64_t ms) { *clock_ = ms; }
    void advance(std::int64_t ms = 1) { *clock_ += ms; }

    // Declared before `db_`, so the database closes before its directory is removed.
    test_support::TempDir dir_;
    std::shared_ptr<std::int64_t> clock_ = std::make_shared<std::int64_t>(1'700'000'000'000);
    std::unique_ptr<database::Database> db_;
};

}  // namespace quellora::testing
