#pragma once
// Driving the registered commands on a temporary profile: one synchronous invocation with its
// answer, media rows as a finished probe leaves them, and a small real PNG picture.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "json/json.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/png_fixture.hpp"
#include "types/recipe.hpp"
#include "util/uuid.hpp"

namespace quellora::test_support {

// The one answer of a command: synchronous commands answer before dispatch returns, tasks from
// their own thread (waited for up to 30 s).
inline commands::Answer invoke(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                               std::string_view name, std::string_view args_json) {
    struct Answers {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<commands::Answer> list;
    };
    auto answers = std::make_shared<Answers>();
    commands::dispatch_command(state, handle, name, args_json, [answers](commands::Answer answer) {
        std::lock_guard lock(answers->mutex);
        answers->list.push_back(std::move(answer));
        answers->arrived.notify_all();
    });
    std::unique_lock lock(answers->mutex);
    answers->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !answers->list.empty(); });
    EXPECT_EQ(answers->list.size(), 1u) << name;
    return answers->list.empty() ? commands::Answer{} : answers->list.front();
}

// The display text of a failed answer, "" for a success.
inline std::string failure_text(const commands::Answer& answer) {
    return answer.ok ? std::string() : json::parse(answer.json).get<std::string>();
}

// A media row of `file` whose probe has succeeded; returns its id.
inline std::string add_ready_media(AppState& state, const std::filesystem::path& file, const std::string& kind = "image") {
    const std::string id = uuid::v4();
    auto database = state::lock(state.database);
    database->insert_media(id, file.native(), file.filename().native(), kind);
    database::MediaProbe probe;
    probe.kind = kind;
    probe.width = probe.height = 8;
    database->update_media_probe(file.native(), probe);
    return id;
}

// A recipe that passes every rule.
inline types::Recipe recipe(std::string id, std::string name) {
    types::Recipe r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.task = "upscale";
    return r;
}

// Statuses of all jobs, newest first.
inline std::vector<std::string> job_statuses(AppState& state) {
    std::vector<std::string> statuses;
    for (const auto& job : state::lock(state.database)->list_jobs()) statuses.push_back(job.status);
    return statuses;
}

}  // namespace quellora::test_support
