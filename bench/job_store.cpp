// The job store's snapshot queries against table size, bulk insertion, and opening a photo library.
//
// `list_jobs` and `list_media` run on every snapshot. Their cost should follow the size of their
// answer, not the size of the job table: each is timed with 1,000 and with 50,000 jobs over the
// same 10,000 media items, and the ratio of the two is printed (goal: at most 3x). Because the
// job list also keeps one completed job per media item, its answer itself grows with the history;
// the time per listed job is printed beside the ratio so that growth can be told apart from a
// scan of the whole table.
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "bench_run.hpp"
#include "database/database.hpp"
#include "timing_reporter.hpp"

using quellora::database::Database;

namespace {

using quellora::bench::sized;
using quellora::bench::wrong_answer;

const int kMedia = sized(10'000, 100);
// The two job-table sizes compared.
const int kFewJobs = sized(1'000, 20), kManyJobs = sized(50'000, 200);

std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("quellora-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    return dir / name;
}

std::string request_for(int job, int media) {
    return fmt::format(
        R"({{"data":{{"image_path":"/home/user/Pictures/library/IMG_{0:05}.jpg","job_id":"job-{1}",)"
        R"("output_path":"/home/user/Pictures/Quellora/IMG_{0:05}-x4.png","scale":4,)"
        R"("stages":[{{"kind":"upscale","model_id":"general-x4","model_path":"/home/user/.local/share/Quellora/models/general-x4.pth"}}],)"
        R"("temporary_directory":"/home/user/Pictures/Quellora/.quellora-job-{1}","tile_size":512}},"type":"image_job_request"}})",
        media, job);
}

// 10,000 probed media items; `jobs` jobs spread over them in turn, mostly finished (two in three
// completed), the last ten still queued.
std::unique_ptr<Database> library_with_jobs(int jobs) {
    const auto path = scratch(fmt::format("jobs-{}.sqlite3", jobs));
    std::filesystem::remove(path);
    std::int64_t clock = 1'700'000'000'000;
    quellora::database::OpenOptions options;
    options.now = [&clock] { return clock++; };
    auto db = std::make_unique<Database>(Database::open(path, options));
    db->in_transaction([&] {
        for (int m = 0; m < kMedia; ++m) {
            const auto file = fmt::format("/home/user/Pictures/library/IMG_{:05}.jpg", m);
            db->insert_media(fmt::format("media-{}", m), file, file.substr(file.rfind('/') + 1), "image");
            db->update_media_probe(file, {"image", 4032, 3024, 1, 0, 0, "data:image/jpeg;base64,/9j/4AAQ", "", ""});
        }
        for (int j = 0; j < jobs; ++j) {
            const int m = j % kMedia;
            const auto id = fmt::format("job-{}", j);
            db->insert_job(id, fmt::format("media-{}", m), request_for(j, m));
            if (j >= jobs - 10) continue;
            const char* status = j % 3 == 2 ? "failed" : "completed";
            db->finish_job(id, status, fmt::format("/home/user/Pictures/Quellora/IMG_{:05}-x4.png", m), "");
        }
    });
    return db;
}

Database& store(int jobs) {
    static std::map<int, std::unique_ptr<Database>> stores;
    auto& slot = stores[jobs];
    if (!slot) slot = library_with_jobs(jobs);
    return *slot;
}

// Times one snapshot query and records the size of its answer.
template <class Row, std::vector<Row> (Database::*Query)()>
void BM_list(benchmark::State& state) {
    auto& db = store(static_cast<int>(state.range(0)));
    std::size_t rows = 0;
    for (auto _ : state) {
        auto answer = (db.*Query)();
        rows = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_TEMPLATE(BM_list, quellora::types::JobRecord, &Database::list_jobs)->Name("BM_list_jobs")->Arg(kFewJobs)->Arg(kManyJobs)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_list, quellora::types::MediaItem, &Database::list_media)->Name("BM_list_media")->Arg(kFewJobs)->Arg(kManyJobs)->Unit(benchmark::kMillisecond);

void BM_insert_10000_media_in_one_transaction(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = scratch(fmt::format("insert-{}.sqlite3", round++));
        auto db = Database::open(path);
        state.ResumeTiming();
        db.in_transaction([&] {
            for (int m = 0; m < kMedia; ++m) {
                const auto file = fmt::format("/home/user/Pictures/library/IMG_{:05}.jpg", m);
                db.insert_media(fmt::format("media-{}", m), file, file.substr(file.rfind('/') + 1), "image");
            }
        });
        state.PauseTiming();
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_insert_10000_media_in_one_transaction)->Unit(benchmark::kMillisecond)->Iterations(sized(3, 1));

// Every start opens the store, and each open gives a revision to any stored preview without one.
// In a library of 2,000 photos whose previews are real-sized (512 KiB of text each, 1 GB in all)
// an open where every preview has its revision must read no picture: it is timed beside the open
// of an empty library. The fill after an upgrade, which rewrites every row with a preview, is timed
// once for reference.
const int kPhotos = sized(2'000, 10);
constexpr std::size_t kPreviewText = 512 * 1024;

std::filesystem::path empty_library() {
    static const auto file = [] {
        const auto path = scratch("empty.sqlite3");
        Database::open(path);
        return path;
    }();
    return file;
}

std::filesystem::path photo_library() {
    static const auto file = [] {
        const auto path = scratch("photos.sqlite3");
        auto db = Database::open(path);
        const std::string preview = "data:image/jpeg;base64," + std::string(kPreviewText, 'Q');
        for (int first = 0; first < kPhotos; first += 100) {
            db.in_transaction([&] {
                for (int p = first; p < std::min(first + 100, kPhotos); ++p) {
                    const auto photo = fmt::format("/home/user/Pictures/library/IMG_{:05}.jpg", p);
                    db.insert_media(fmt::format("photo-{}", p), photo, photo.substr(photo.rfind('/') + 1), "image");
                    db.update_media_probe(photo, {"image", 4032, 3024, 1, 0, 0, preview, "", ""});
                }
            });
        }
        return path;
    }();
    return file;
}

void BM_open(benchmark::State& state) {
    const auto file = state.range(0) == 0 ? empty_library() : photo_library();
    for (auto _ : state) {
        auto db = Database::open(file);
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_open)->ArgName("photos")->Arg(0)->Arg(kPhotos)->Unit(benchmark::kMillisecond);

void BM_open_filling_every_revision(benchmark::State& state) {
    const auto file = photo_library();
    for (auto _ : state) {
        state.PauseTiming();
        {
            SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
            raw.exec("UPDATE media SET preview_revision=0");
        }
        state.ResumeTiming();
        auto db = Database::open(file);
        if (db.list_media().front().preview_data_url.empty()) wrong_answer(state, "a preview was left without a revision");
    }
}
BENCHMARK(BM_open_filling_every_revision)->Unit(benchmark::kMillisecond)->Iterations(1);

// The answer size a run recorded; 0 when it recorded none.
double rows_of(const quellora::bench::TimingReporter& reporter, const std::string& name) {
    auto run = reporter.counters.find(name);
    if (run == reporter.counters.end()) return 0.0;
    auto rows = run->second.find("rows");
    return rows == run->second.end() ? 0.0 : static_cast<double>(rows->second);
}

// The growth of each snapshot query from 1,000 to 50,000 jobs, after the usual table.
void print_ratios(const quellora::bench::TimingReporter& reporter) {
    for (const char* name : {"BM_list_jobs", "BM_list_media"}) {
        const std::string small = fmt::format("{}/{}", name, kFewJobs);
        const std::string large = fmt::format("{}/{}", name, kManyJobs);
        const auto ratio = reporter.ratio(large, small);
        if (!ratio) continue;
        const double small_rows = rows_of(reporter, small);
        const double large_rows = rows_of(reporter, large);
        const double per_row = (reporter.times.at(large) / large_rows) / (reporter.times.at(small) / small_rows);
        fmt::print("{}: {} vs {} jobs = {:.2f}x (goal <= 3x); rows {} vs {}; time per row {:.2f}x\n", name,
                   kManyJobs, kFewJobs, *ratio, large_rows, small_rows, per_row);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quellora::bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch("x").parent_path());
    return quellora::bench::exit_status();
}
