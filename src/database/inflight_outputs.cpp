// The output files promised to jobs still in flight, read from their stored requests, so that a
// new batch is never handed a name that a queued job will write.
#include "database/database.hpp"
#include "database/sql.hpp"
#include "json/json.hpp"

namespace quellora::database {

std::vector<std::string> Database::inflight_output_paths() {
    return guarded([&] {
        std::string sql = "SELECT request_json FROM jobs WHERE status IN ";
        sql += kInFlight;
        SQLite::Statement query(connection_, sql);
        std::vector<std::string> outputs;
        while (query.executeStep()) {
            json::Value request;
            try {
                request = json::parse(text_column(query, 0));
            } catch (const json::Error&) {
                continue;  // a request that does not read names no output
            }
            if (!request.is_object()) continue;
            const auto data = request.find("data");
            if (data == request.end() || !data->is_object()) continue;
            for (const char* key : {"output_path", "output_video_path"}) {
                const auto output = data->find(key);
                if (output != data->end() && output->is_string()) outputs.push_back(output->get<std::string>());
            }
        }
        return outputs;
    });
}

}  // namespace quellora::database
