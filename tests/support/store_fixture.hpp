#pragma once
// A job store in a fresh temporary directory, with a clock the test moves by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "database/database.hpp"

namespace quellora::testing {

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("quellora-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class StoreTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return dir_.path() / "raza" / "queue.sqlite3"; }

    database::OpenOptions options() {
        database::OpenOptions o;
        o.now = [clock = clock_] { return *clock; };
        return o;
    }

    database::Database& db() {
        if (!db_) db_ = std::make_unique<database::Database>(database::Database::open(db_path(), options()));
        return *db_;
    }

    void set_now(std::int64_t ms) { *clock_ = ms; }
    void advance(std::int64_t ms = 1) { *clock_ += ms; }

    ScratchDir dir_;
    std::shared_ptr<std::int64_t> clock_ = std::make_shared<std::int64_t>(1'700'000'000'000);
    std::unique_ptr<database::Database> db_;
};

}  // namespace quellora::testing
