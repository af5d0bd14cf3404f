/*
 * Tests for menu titles and the login checks. find_menu_title picks the first menu entry whose
 * href matches byte for byte, and title_layer either passes that title to the next handler through
 * req.ext or redirects. is_logged_in reads the session's "login" value, foreign_origin compares
 * Origin with Host and the transport's scheme, and acts tells reads from actions.
 * logged_in_middleware combines the last three. FakeSession stands in for the session store, and
 * request_from builds requests with chosen headers and transport.
 */
#include "common/title.h"

#include <gtest/gtest.h>

#include "../test_support.h"
#include "common/logged_in.h"

namespace title_test {
namespace {

using namespace vesk;
using common::config::SideMenu;
namespace http = boost::beast::http;

// In these entries the first field is the href and the second the title; an empty title marks the
// entry hidden.
TEST(MenuTitle, FirstMatchingEntryDecides) {
    const std::vector<SideMenu> menu = {
        {"./wlan", "", "", "hidden first"},
        {"./wlan", "WLAN設定", "", "shown second"},
        {"./WWAN", "upper", "", ""},
        {"./wwan", "WWAN設定", "", ""},
    };
    struct Case {
        std::string href;
        std::optional<std::string> title;
    };
    const Case cases[] = {
        {"./wlan", std::nullopt},  // the hidden entry wins over the later shown one
        {"./wwan", "WWAN設定"},    // byte-exact, case-sensitive
        {"./vpn", std::nullopt},   // no entry: hidden
        {"wwan", std::nullopt},
    };
    // nullopt stands for both a hidden entry and no matching href; an empty menu likewise gives
    // nullopt.
    for (const auto& c : cases) EXPECT_EQ(common::title::find_menu_title(menu, c.href), c.title);
    EXPECT_EQ(common::title::find_menu_title({}, "./top"), std::nullopt);
}

// The next handler echoes the Title that title_layer put in req.ext, or "none" when there is none.
web::Handler echo_title() {
    return [](web::Request& req) -> web::Task<web::Response> {
        auto* t = req.ext.get<common::title::Title>();
        co_return web::Response::text(http::status::ok, t ? t->text : "none");
    };
}

TEST(MenuGuard, ShownModulePassesItsTitleHiddenOneRedirects) {
    test::customize();
    auto next = echo_title();
    web::Request req;
    // The layer is used in two forms: called directly with href, request and next, or built from
    // the href alone and then called with request and next.
    auto r = test::run(common::title::title_layer(std::string("./wlan"), req, next));
    EXPECT_EQ(r.status, http::status::ok);
    EXPECT_EQ(r.body, "WLAN設定");

    auto layer = common::title::title_layer(std::string("./nowhere"));
    web::Request req2;
    r = test::run(layer(req2, next));
    // An href with no shown entry redirects with 307 to /top, with an empty body.
    EXPECT_EQ(r.status, http::status::temporary_redirect);
    EXPECT_EQ(r.headers[http::field::location], "/top");
    EXPECT_TRUE(r.body.empty());
}

// get returns the stored login only for the key "login", and every get throws when fail is set.
// insert, remove and flush do nothing.
class FakeSession : public web::Session {
public:
    explicit FakeSession(std::optional<nlohmann::json> login, bool fail = false)
        : login_(std::move(login)), fail_(fail) {}
    web::Task<std::optional<nlohmann::json>> get(const std::string& key) override {
        if (fail_) throw std::runtime_error("store gone");
        co_return key == "login" ? login_ : std::nullopt;
    }
    web::Task<void> insert(const std::string&, nlohmann::json) override { co_return; }
    web::Task<std::optional<nlohmann::json>> remove(const std::string&) override {
        co_return std::nullopt;
    }
    web::Task<void> flush() override { co_return; }

private:
    std::optional<nlohmann::json> login_;
    bool fail_;
};

// Only the JSON boolean true counts. The string "true", 1, null and a missing value do not, and a
// get that throws yields logged out rather than an error.
TEST(LoginCheck, OnlyJsonTrueIsLoggedIn) {
    struct Case {
        std::optional<nlohmann::json> login;
        bool fail;
        bool logged_in;
    };
    const Case cases[] = {
        {true, false, true}, {false, false, false},        {"true", false, false},
        {1, false, false},   {std::nullopt, false, false}, {nlohmann::json(nullptr), false, false},
        {true, true, false},  // a session that cannot be read is logged out
    };
    for (const auto& c : cases) {
        FakeSession s(c.login, c.fail);
        EXPECT_EQ(test::run(common::logged_in::is_logged_in(s)), c.logged_in)
            << (c.login ? c.login->dump() : "missing");
    }
}

// Logged out gives 303 to "/". A request with no SessionHandle in ext gives 500.
TEST(LoginCheck, MiddlewareRedirectsLoggedOutAndNeedsASession) {
    auto next = [](web::Request&) -> web::Task<web::Response> {
        co_return web::Response::text(http::status::ok, "page");
    };
    web::Handler h = next;
    struct Case {
        std::optional<nlohmann::json> login;
        http::status status;
        std::string location;
    };
    const Case cases[] = {
        {true, http::status::ok, ""},
        {"true", http::status::see_other, "/"},
        {std::nullopt, http::status::see_other, "/"},
    };
    for (const auto& c : cases) {
        web::Request req;
        req.ext.insert(web::SessionHandle(std::make_shared<FakeSession>(c.login)));
        auto r = test::run(common::logged_in::logged_in_middleware(req, h));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::string(r.headers[http::field::location]), c.location);
    }
    web::Request bare;
    EXPECT_EQ(test::run(common::logged_in::logged_in_middleware(bare, h)).status,
              http::status::internal_server_error);
}

// Builds a POST unless told otherwise. tls adds the SecureTransport marker, which makes https the
// expected scheme. Headers are inserted, not set, so a field may repeat.
web::Request request_from(bool tls, std::vector<std::pair<http::field, const char*>> headers,
                          http::verb method = http::verb::post) {
    web::Request req;
    req.method = method;
    if (tls) req.ext.insert(web::SecureTransport{});
    for (const auto& [f, v] : headers) req.headers.insert(f, v);
    return req;
}

TEST(LoginCheck, ForeignOrigin) {
    struct Case {
        bool tls;
        const char* host;    // nullptr: none
        const char* origin;  // nullptr: none
        bool foreign;
    };
    const Case cases[] = {
        {true, "gw:58080", nullptr, false},
        {true, nullptr, nullptr, false},
        {true, "gw:58080", "https://gw:58080", false},
        {true, "GW:58080", "HTTPS://gw:58080", false},
        {true, "[::1]:58080", "https://[::1]:58080", false},
        {true, "gw", "https://gw:443", false},
        {true, "gw:443", "https://gw:", false},
        {false, "gw:8080", "http://gw:8080", false},
        // Another port of the same host is another origin.
        {true, "gw:58080", "https://gw:8443", true},
        {true, "gw:58080", "https://gw", true},
        {true, "gw:58080", "https://evil:58080", true},
        {true, "gw:58080", "https://gw.evil:58080", true},
        {true, "gw:58080", "http://gw:58080", true},
        {false, "gw", "https://gw:80", true},
        {true, "[::1]:58080", "https://[::2]:58080", true},
        // Whatever is no serialised origin, or has no host to compare with.
        {true, "gw", "null", true},
        {true, "gw", "", true},
        {true, "gw", "https://gw/", true},
        {true, "gw", "https://x@gw", true},
        {true, "gw:58080", "https://gw:123456", true},
        {true, "gw:1", "https://gw:65537", true},
        {true, "gw", "gw", true},
        {true, nullptr, "https://gw", true},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<http::field, const char*>> headers;
        if (c.host) headers.emplace_back(http::field::host, c.host);
        if (c.origin) headers.emplace_back(http::field::origin, c.origin);
        EXPECT_EQ(common::logged_in::foreign_origin(request_from(c.tls, headers)), c.foreign)
            << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-");
    }
    // A second Host or Origin, agreeing or not, leaves the origin in doubt.
    using F = http::field;
    // Duplicates make it foreign even when every copy agrees.
    EXPECT_TRUE(common::logged_in::foreign_origin(
        request_from(true, {{F::host, "gw"}, {F::host, "gw"}, {F::origin, "https://gw"}})));
    EXPECT_TRUE(common::logged_in::foreign_origin(request_from(
        true, {{F::origin, "https://gw"}, {F::host, "gw"}, {F::origin, "https://gw"}})));
}

// GET and HEAD act only with an Upgrade header; the h2c row has no Connection header, so Upgrade
// alone suffices. Every other method acts, including OPTIONS and unknown.
TEST(LoginCheck, Acts) {
    using F = http::field;
    struct Case {
        http::verb method;
        std::vector<std::pair<http::field, const char*>> headers;
        bool acts;
    } cases[] = {
        {http::verb::get, {}, false},
        {http::verb::head, {}, false},
        {http::verb::get, {{F::connection, "Upgrade"}, {F::upgrade, "websocket"}}, true},
        {http::verb::get, {{F::upgrade, "h2c"}}, true},
        {http::verb::post, {}, true},
        {http::verb::put, {}, true},
        {http::verb::patch, {}, true},
        {http::verb::delete_, {}, true},
        {http::verb::options, {}, true},
        {http::verb::unknown, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::logged_in::acts(request_from(true, c.headers, c.method)), c.acts)
            << http::to_string(c.method);
}

// A logged-in session acts only for pages of the server's own origin; what a
// logged-out session is told does not change.
TEST(LoginCheck, MiddlewareRefusesForeignOriginActions) {
    // Counts calls of the next handler and is reset per case, so a refused request must never
    // reach it.
    int ran = 0;
    web::Handler h = [&ran](web::Request&) -> web::Task<web::Response> {
        ++ran;
        co_return web::Response::text(http::status::ok, "page");
    };
    struct Case {
        const char* name;
        std::optional<nlohmann::json> login;
        http::verb method;
        const char* origin;  // nullptr: none
        bool upgrade;
        http::status status;
    };
    // 403 comes only when a logged-in session acts from a foreign origin. A foreign read or a
    // missing Origin passes, and a logged-out foreign action still gets the 303 of any logged-out
    // request.
    const Case cases[] = {
        {"own form", true, http::verb::post, "https://gw:58080", false, http::status::ok},
        {"script without Origin", true, http::verb::post, nullptr, false, http::status::ok},
        {"foreign form", true, http::verb::post, "https://gw:8443", false, http::status::forbidden},
        {"foreign WebSocket", true, http::verb::get, "https://gw:8443", true,
         http::status::forbidden},
        {"own WebSocket", true, http::verb::get, "https://gw:58080", true, http::status::ok},
        {"foreign read", true, http::verb::get, "https://gw:8443", false, http::status::ok},
        {"foreign form, logged out", std::nullopt, http::verb::post, "https://gw:8443", false,
         http::status::see_other},
    };
    for (const auto& c : cases) {
        web::Request req;
        req.method = c.method;
        req.ext.insert(web::SecureTransport{});
        // The Host is fixed at gw:58080, so every Origin on port 8443 is foreign by its port
        // alone.
        req.headers.set(http::field::host, "gw:58080");
        if (c.origin) req.headers.set(http::field::origin, c.origin);
        if (c.upgrade) req.headers.set(http::field::upgrade, "websocket");
        req.ext.insert(web::SessionHandle(std::make_shared<FakeSession>(c.login)));
        ran = 0;
        auto r = test::run(common::logged_in::logged_in_middleware(req, h));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(ran, c.status == http::status::ok ? 1 : 0) << c.name;
    }
}

}  // namespace
}  // namespace title_test
