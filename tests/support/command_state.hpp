#pragma once
// Driving the registered commands on a temporary profile: one synchronous invocation with its
// answer, media rows as a finished probe leaves them, and a small real PNG picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "json/json.hpp"
#include "support/engine_host_fixture.hpp"
#include "types/recipe.hpp"
#include "util/uuid.hpp"

namespace quellora::test_support {

// The one answer of a synchronous command (answered before dispatch returns).
inline commands::Answer invoke(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle,
                               std::string_view name, std::string_view args_json) {
    std::vector<commands::Answer> answers;
    commands::dispatch_command(state, handle, name, args_json,
                               [&](commands::Answer answer) { answers.push_back(std::move(answer)); });
    EXPECT_EQ(answers.size(), 1u) << name;
    return answers.empty() ? commands::Answer{} : answers.front();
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

// An 8×8 RGB gradient in PNG form.
inline void write_png(const std::filesystem::path& path) {
    static constexpr std::uint8_t kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00, 0x00, 0x00,
        0x6c, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x15, 0xcd, 0x41, 0x15, 0x00, 0x51, 0x08, 0x42, 0x51, 0xa3, 0x18,
        0x85, 0x28, 0x46, 0x79, 0x51, 0x88, 0x42, 0x14, 0xa2, 0xcc, 0x1f, 0x97, 0x5c, 0x0e, 0xce, 0x0c, 0x3b, 0x68,
        0xb8, 0x81, 0xc1, 0x43, 0x86, 0x0e, 0x33, 0xcb, 0x2e, 0x5a, 0x6e, 0x61, 0xf1, 0x92, 0xa5, 0xfb, 0x40, 0xac,
        0x90, 0x38, 0x81, 0xb0, 0x88, 0xa8, 0x1e, 0x1c, 0x7b, 0xe8, 0xb8, 0x83, 0xc3, 0x47, 0x8e, 0xde, 0x83, 0x7f,
        0xe0, 0x55, 0x5f, 0xf8, 0x9f, 0x21, 0xd0, 0xf7, 0x6e, 0xcc, 0x1a, 0x99, 0xf3, 0x1f, 0xdb, 0xc4, 0xd4, 0x0f,
        0xc2, 0x06, 0x85, 0xcb, 0x5f, 0x76, 0x48, 0x68, 0x1e, 0x94, 0x2d, 0x2a, 0xd7, 0x7f, 0xc2, 0x25, 0xa5, 0xe5,
        0x03, 0xc6, 0x7b, 0x58, 0x01, 0x57, 0x39, 0x36, 0xf2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
        0x42, 0x60, 0x82};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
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
