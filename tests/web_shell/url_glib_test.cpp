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

// WebKit hands over addresses that GLib's strict parser refuses (it keeps a
// stray "%" as written). Such an address must never read as local, and its
// scheme must still say whether it is a web address.
TEST(AddressFromWebKit, NeverReadsALocalHostIntoAnAddressGLibRefuses) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
        std::optional<std::string> scheme;
    };
    const Case cases[] = {
        // A stray "%" anywhere: no host at all, the scheme it starts with.
        {"http://127.0.0.2:9/page?%", std::nullopt, "http"},
        {"http://127.0.0.2/a%", std::nullopt, "http"},
        {"http://127.0.0.2/#%", std::nullopt, "http"},
        {"http://user%@127.0.0.1/", std::nullopt, "http"},
        {"http://127.0.0.1/%zz", std::nullopt, "http"},
        {"https://127.0.0.1:1/?q=100%", std::nullopt, "https"},
        {"mailto:a%", std::nullopt, "mailto"},
        {"tel:+1%", std::nullopt, "tel"},
        {"x-custom:%", std::nullopt, "x-custom"},
        // Characters that end a host for lenient readers stay inside it.
        {"http://127.0.0.1;evil.example/", "127.0.0.1;evil.example", "http"},
        {"http://127.0.0.1\\evil.example/", "127.0.0.1\\evil.example", "http"},
        {"http://127.0.0.1\tevil/", "127.0.0.1\tevil", "http"},
        {"http://127.0.0.1 evil/", "127.0.0.1 evil", "http"},
        // GLib lower-cases every scheme, parsed or only peeked at, so a
        // stray "%" does not change how an upper-case scheme is compared.
        {"HTTP://LOCALHOST/", "LOCALHOST", "http"},
        {"HTTP://127.0.0.2/?%", std::nullopt, "http"},
        {"hTTps://example.com/%zz", std::nullopt, "https"},
        // IPv6 zone ids: the zone stays part of the host, so "::1" with a
        // zone is not "::1"; a zone whose "%" is not encoded does not parse.
        {"http://[::1%251]/", "::1%1", "http"},
        {"http://[fe80::1%25eth0]:80/", "fe80::1%eth0", "http"},
        {"http://[fe80::1%eth0]/", std::nullopt, "http"},
        // An empty host is no host.
        {"http:///path", std::nullopt, "http"},
        {"http://:80/", std::nullopt, "http"},
        // Out-of-range or broken ports do not parse either.
        {"http://127.0.0.1:99999/", std::nullopt, "http"},
        {"http://127.0.0.1:abc/", std::nullopt, "http"},
        // Nothing before a ":" that could be a scheme: neither host nor scheme.
        {"", std::nullopt, std::nullopt},
        {"%/x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = addressFromWebKit(c.text.c_str());
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->absoluteString, c.text);
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
    }
    EXPECT_FALSE(addressFromWebKit(nullptr));
}

}  // namespace
}  // namespace pimorlo::platform::linux_backend
