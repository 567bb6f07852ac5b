/*
 * Follows a second start of the program through on_second_instance: its arguments become a launch
 * intent, which is queued in the shared state and announced by an event, and the handle is asked
 * to focus. The state must be given to the handle with manage_state first, or a request is dropped
 * without an event.
 */
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "support/engine_host_fixture.hpp"

using namespace quellora;

namespace {

struct LaunchQueue : ::testing::Test {
    test_support::EngineHostFixture host;
    std::vector<LaunchIntent> pending() { return host.state->pending_launch_intents.copy(); }
};

}  // namespace

TEST_F(LaunchQueue, RequestsBeforeTheStateExistAreDropped) {
    enqueue_launch_intent(*host.handle, LaunchIntent{{"/a.png"}, {}, {}, false});
    EXPECT_EQ(host.handle->count("launch-intent-available"), 0u);
    EXPECT_TRUE(host.handle->calls().empty());
}

TEST_F(LaunchQueue, SecondStartQueuesNotifiesAndFocuses) {
    host.handle->manage_state(host.state);
    on_second_instance(*host.handle, {"quellora-raza", "a.png", "--preset", "best"}, "/work");
    on_second_instance(*host.handle, {"quellora-raza", "--auto-start"}, "/work");
    auto queued = pending();
    ASSERT_EQ(queued.size(), 2u);
    // The program name in front is not taken for a file, and a.png is made absolute with the
    // caller's folder.
    EXPECT_EQ(queued[0].files, std::vector<std::string>{"/work/a.png"});
    EXPECT_EQ(queued[0].preset, "best");
    EXPECT_TRUE(queued[1].auto_start);
    auto events = host.handle->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "launch-intent-available");
    // The event carries no intent, so a listener has to get it from the queue.
    EXPECT_EQ(events[0].payload, "null");
    EXPECT_EQ(host.handle->calls(), (std::vector<std::string>{"focus", "focus"}));
}

TEST_F(LaunchQueue, EmptyStartOnlyFocusesAndIntegrationFlagsDoNothing) {
    host.handle->manage_state(host.state);
    on_second_instance(*host.handle, {"quellora-raza"}, "/work");
    // The integration flag outweighs x.png: nothing is queued and focus is not called, so the
    // single focus below comes from the empty start.
    on_second_instance(*host.handle, {"quellora-raza", "--uninstall-integrations", "x.png"}, "/work");
    on_second_instance(*host.handle, {"quellora-raza", "--install-integrations"}, "/work");
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(host.handle->count("launch-intent-available"), 0u);
    EXPECT_EQ(host.handle->calls(), std::vector<std::string>{"focus"});
}
