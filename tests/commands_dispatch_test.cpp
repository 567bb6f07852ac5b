// The dispatcher and the argument binding: exact names, binding order and texts, one answer per
// invocation, tasks answered from their own thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "json/json.hpp"

namespace quellora::commands {
namespace {

// Collects every answer of one invocation; waits for tasks.
class Recorder {
public:
    // The returned function keeps a plain pointer to this recorder, so the recorder has to outlive
    // every call to it. Answer and thread id are added under one lock, which keeps equal indexes
    // in the two lists belonging together.
    Responder responder() {
        return [this](Answer answer) {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
            thread_ids_.push_back(std::this_thread::get_id());
            cv_.notify_all();
        };
    }
    // Returns a copy of all answers once there are at least n, or whatever has arrived after ten
    // seconds. A timeout is not reported here, so callers check the size, which also catches a
    // surplus answer that has already come in.
    std::vector<Answer> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= n; });
        return answers_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return thread_ids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
    std::vector<std::thread::id> thread_ids_;
};

// A small table over every argument kind, with one task.
const Command kTestTable[] = {
    {"two_keys", Runs::Sync,
     [](const Context&, const Arguments& args) {
         // The keys are read in this order and the first failure ends the handler. That is why
         // null arguments are reported as a missing `paths` and not a missing `replace`.
         const auto paths = args.text_list("paths");
         const bool replace = args.flag("replace");
         return json::to_compact(json::Value{{"count", paths.size()}, {"replace", replace}});
     }},
    {"licence", Runs::Sync,
     [](const Context&, const Arguments& args) {
         const std::string id = args.text("modelId");
         // An absent key and an explicit null both give no value, which is written back as null; a
         // value of the wrong type is still an error.
         const auto source = args.optional_flag("source");
         return json::to_compact(json::Value{{"id", id}, {"source", source ? json::Value(*source) : json::Value()}});
     }},
    {"slow_task", Runs::Task,
     [](const Context&, const Arguments& args) {
         // The argument is read inside the handler, so for a task a binding error also arises on
         // the task's thread.
         const std::string id = args.text("modelId");
         return json::to_compact(json::Value(id));
     }},
    {"throws", Runs::Sync,
     [](const Context&, const Arguments&) -> std::string { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory)); }},
};

// Suited to synchronous commands only: the recorder is local, and a task could still be using it
// after this returns. at(0) throws when no answer came, which fails the test instead of reading
// past the end.
Answer call(std::string_view name, const json::Value& args) {
    Recorder recorder;
    dispatch(kTestTable, Context{}, name, args, recorder.responder());
    auto answers = recorder.wait_for(1);
    EXPECT_EQ(answers.size(), 1u);
    return answers.at(0);
}

TEST(CommandDispatch, BindingTable) {
    struct Case {
        std::string name;
        std::string args;
        bool ok;
        std::string answer;
    };
    // Names have to match exactly, including case and spaces. The double space in the second
    // message is the trailing space of "two_keys " followed by the one in the text. Unknown
    // argument keys such as "extra" are ignored.
    const std::vector<Case> cases = {
        {"Bootstrap", "{}", false, R"("Command Bootstrap not found")"},
        {"two_keys ", "{}", false, R"("Command two_keys  not found")"},
        {"", "{}", false, R"("Command  not found")"},
        {"two_keys", R"({"paths":["a","b"]})", false,
         R"("invalid args `replace` for command `two_keys`: command two_keys missing required key replace")"},
        {"two_keys", R"({"replace":true})", false,
         R"("invalid args `paths` for command `two_keys`: command two_keys missing required key paths")"},
        {"two_keys", "null", false,
         R"("invalid args `paths` for command `two_keys`: command two_keys missing required key paths")"},
        {"two_keys", R"({"paths":["a"],"replace":true,"extra":1})", true, R"({"count":1,"replace":true})"},
        {"two_keys", R"({"paths":"a","replace":true})", false,
         R"("invalid args `paths` for command `two_keys`: invalid type: string \"a\", expected a sequence")"},
        {"licence", R"({"model_id":"x"})", false,
         R"("invalid args `modelId` for command `licence`: command licence missing required key modelId")"},
        {"licence", R"({"modelId":null})", false,
         R"("invalid args `modelId` for command `licence`: invalid type: null, expected a string")"},
        {"licence", R"({"modelId":5})", false,
         R"("invalid args `modelId` for command `licence`: invalid type: integer `5`, expected a string")"},
        {"licence", R"({"modelId":"m"})", true, R"({"id":"m","source":null})"},
        {"licence", R"({"modelId":"m","source":null})", true, R"({"id":"m","source":null})"},
        {"licence", R"({"modelId":"m","source":true})", true, R"({"id":"m","source":true})"},
        {"licence", R"({"modelId":"m","source":"yes"})", false,
         R"("invalid args `source` for command `licence`: invalid type: string \"yes\", expected a boolean")"},
        {"throws", "{}", false, R"("I/O error: No such file or directory")"},
    };
    // Each case is compared as exact JSON text, so a failure is expected as a quoted JSON string
    // and not as an object.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        const Answer answer = call(c.name, json::parse_for_records(c.args));
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_EQ(answer.json, c.answer);
    }
}

TEST(CommandDispatch, UnknownNameIsNotHandled) {
    Recorder recorder;
    EXPECT_FALSE(dispatch(kTestTable, Context{}, "nope", json::Value(), recorder.responder()));
    // The null arguments make this command fail, yet the result is true: it says that the name was
    // found, not that the command succeeded.
    EXPECT_TRUE(dispatch(kTestTable, Context{}, "licence", json::Value(), recorder.responder()));
}

TEST(CommandDispatch, TaskAnswersOnceFromItsOwnThreadAfterDispatchReturned) {
    // One successful call and one binding failure, since both have to be answered from the task's
    // thread.
    for (const char* args : {R"({"modelId":"m"})", R"({"modelId":1})"}) {
        // Shared with the task, which may still be unwinding after the test has its answer.
        struct Shared {
            Recorder recorder;
            std::mutex gate;
            bool returned = false;
        };
        auto shared = std::make_shared<Shared>();
        // Locked before dispatch starts, so the task cannot deliver its answer while dispatch is
        // still running.
        std::unique_lock hold(shared->gate);
        // The responder waits for the gate, which opens only after dispatch has returned.
        Responder respond = [shared, inner = shared->recorder.responder()](Answer answer) {
            std::lock_guard wait(shared->gate);
            EXPECT_TRUE(shared->returned);
            inner(std::move(answer));
        };
        EXPECT_TRUE(dispatch(kTestTable, Context{}, "slow_task", json::parse(args), respond));
        // Set while the gate is still held, so the responder reads the flag only after this write
        // and without a data race.
        shared->returned = true;
        hold.unlock();
        const auto answers = shared->recorder.wait_for(1);
        // Stops the test here if the wait timed out, before the first elements are read.
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_NE(shared->recorder.threads().at(0), std::this_thread::get_id());
        // Picks the expected result by the quoted value "m". The key "modelId" does not match,
        // because its m is not followed by a quote.
        if (std::string(args).find("\"m\"") != std::string::npos) {
            EXPECT_TRUE(answers[0].ok);
            EXPECT_EQ(answers[0].json, R"("m")");
        } else {
            EXPECT_FALSE(answers[0].ok);
            EXPECT_EQ(answers[0].json,
                      R"("invalid args `modelId` for command `slow_task`: invalid type: integer `1`, expected a string")");
        }
    }
}

TEST(CommandDispatch, ArgumentTextThatIsNotJsonFailsKeyedBinding) {
    Recorder recorder;
    // Null state and handle are enough because the command fails while binding `path`. The
    // unreadable text acts like arguments without keys, so the answer names the missing key and
    // not a parse error.
    dispatch_command(nullptr, nullptr, "scan_media_folder", std::string_view("\xff not json"), recorder.responder());
    const auto answers = recorder.wait_for(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json,
              R"("invalid args `path` for command `scan_media_folder`: command scan_media_folder missing required key path")");
}

}  // namespace
}  // namespace quellora::commands
