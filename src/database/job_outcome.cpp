// One job's standing, read back when a run counts how its jobs ended.
#include <filesystem>

#include "database/database.hpp"
#include "database/sql.hpp"
#include "json/json.hpp"

namespace quellora::database {

namespace {

// The file name of the input the job's request names, else of its output: the name a job tells by
// once its item is gone.
std::string recorded_name(const std::string& request_json, const std::string& output_path) {
    std::string path;
    try {
        const json::Value request = json::parse(request_json);
        const auto data = request.find("data");
        if (data != request.end()) {
            for (const char* key : {"image_path", "video_path"}) {
                const auto value = data->find(key);
                if (value != data->end() && value->is_string()) {
                    path = value->get<std::string>();
                    break;
                }
            }
        }
    } catch (const json::Error&) {
        // An unreadable request names no input; the output's name is the next best.
    }
    if (path.empty()) path = output_path;
    return std::filesystem::path(path).filename().string();
}

}  // namespace

std::optional<JobOutcome> Database::job_outcome(std::string_view id) {
    return guarded([&]() -> std::optional<JobOutcome> {
        SQLite::Statement query = prepare(connection_,
                                          "SELECT j.status, j.error, IFNULL(m.name, ''), j.request_json, j.output_path "
                                          "FROM jobs j LEFT JOIN media m ON m.id = j.media_id WHERE j.id=?1",
                                          id);
        if (!query.executeStep()) return std::nullopt;
        JobOutcome outcome{text_column(query, 0), text_column(query, 1), text_column(query, 2)};
        if (outcome.media_name.empty()) outcome.media_name = recorded_name(text_column(query, 3), text_column(query, 4));
        return outcome;
    });
}

}  // namespace quellora::database
