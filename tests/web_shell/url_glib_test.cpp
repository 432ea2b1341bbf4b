// The Linux backend's URL(string:) decides which host and scheme the policy
// sees, so its reading of awkward addresses is pinned down here.
#include "platform/linux/url_glib.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pimorlo::platform::linux_backend {
namespace {

TEST(UrlFromString, ReportsHostAndSchemeAsThePolicyNeedsThem) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
        std::optional<std::string> scheme;
    };
    const Case cases[] = {
        {"http://127.0.0.1:18788/app", "127.0.0.1", "http"},
        {"http://[::1]:8080/x", "::1", "http"},
        {"https://user:secret@LOCALHOST:443/", "LOCALHOST", "https"},
        {"http://localhost./", "localhost.", "http"},
        {"http://evil.example@127.0.0.1/", "127.0.0.1", "http"},
        {"http://127.0.0.1@evil.example/", "evil.example", "http"},
        {"about:blank", std::nullopt, "about"},
        {"file:///etc/hosts", std::nullopt, "file"},
        {"data:text/html,<p>hi</p>", std::nullopt, "data"},
        {"mailto:someone@example.com", std::nullopt, "mailto"},
    };
    for (const auto& c : cases) {
        auto url = urlFromString(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->absoluteString, c.text);
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
    }
}

TEST(UrlFromString, GivesNoURLForTextsThatAreNoAddress) {
    for (const char* text : {"", "not an address", "/relative/path", "http://[::1/"})
        EXPECT_FALSE(urlFromString(text)) << text;
    EXPECT_FALSE(urlFromString(std::string_view("http://a\0b/", 11)));
}

}  // namespace
}  // namespace pimorlo::platform::linux_backend
