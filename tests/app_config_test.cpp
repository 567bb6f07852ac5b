/*
 * Checks the configuration built into the program: the content security policy, the operations
 * granted to the page, and the context with its name, version and window sizes. The tests share no
 * state and compare against literal values, so a deliberate change to one of those must be
 * repeated here.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"

using namespace quellora;

TEST(AppConfig, PolicyListsTheDirectivesInOrder) {
    EXPECT_EQ(config::content_security_policy(),
              "default-src 'self' customprotocol: asset:; "
              "img-src 'self' asset: asset://localhost data: blob:; "
              "media-src 'self' asset: asset://localhost http://127.0.0.1:* blob:; "
              "style-src 'self' 'unsafe-inline'; "
              "connect-src ipc: ipc://localhost; "
              "script-src 'self'");
    // The argument selects the development policy, which puts the local server right after 'self'
    // in `script-src`.
    const std::string dev = config::content_security_policy(true);
    EXPECT_NE(dev.find("script-src 'self' http://localhost:5173"), std::string::npos);
}

TEST(AppConfig, GrantsAdmitOnlyTheListedOperations) {
    EXPECT_TRUE(config::is_granted("dialog", "open"));
    EXPECT_TRUE(config::is_granted("dialog", "save"));
    EXPECT_TRUE(config::is_granted("path", "join"));
    EXPECT_TRUE(config::is_granted("window", "start_dragging"));
    EXPECT_TRUE(config::is_granted("window", "inner_size"));
    // Grants go by the pair, not the facility: `window` has granted operations above and refused
    // ones here. Only the first entry names std::pair, because the list takes its element type
    // from it.
    for (auto [facility, op] : {std::pair{"window", "create"}, {"window", "set_size"}, {"window", "close"},
                                {"webview", "create_webview_window"}, {"shell", "open"}, {"fs", "read_file"}}) {
        EXPECT_FALSE(config::is_granted(facility, op)) << facility << "." << op;
    }
}

TEST(AppConfig, ContextCarriesIdentityAndWindow) {
    auto context = config::compiled_context();
    EXPECT_EQ(context.product_name, "Quellora");
    EXPECT_EQ(context.identifier, "com.quellora.desktop.raza");
    EXPECT_EQ(context.version.major, 0u);
    EXPECT_EQ(context.version.minor, 3u);
    EXPECT_EQ(context.version.pre_release, "beta");
    EXPECT_EQ(context.window.width, 1380u);
    EXPECT_EQ(context.window.min_height, 640u);
    EXPECT_THROW(config::parse_version("1.2"), std::invalid_argument);
    // Three numbers are present, but Semantic Versioning forbids the leading zero.
    EXPECT_THROW(config::parse_version("01.2.3"), std::invalid_argument);
}
