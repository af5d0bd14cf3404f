#include "common/title.h"

#include <gtest/gtest.h>

#include "../test_support.h"
#include "common/logged_in.h"

namespace title_test {
namespace {

using namespace vesk;
using common::config::SideMenu;
namespace http = boost::beast::http;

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
    for (const auto& c : cases) EXPECT_EQ(common::title::find_menu_title(menu, c.href), c.title);
    EXPECT_EQ(common::title::find_menu_title({}, "./top"), std::nullopt);
}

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
    auto r = test::run(common::title::title_layer(std::string("./wlan"), req, next));
    EXPECT_EQ(r.status, http::status::ok);
    EXPECT_EQ(r.body, "WLAN設定");

    auto layer = common::title::title_layer(std::string("./nowhere"));
    web::Request req2;
    r = test::run(layer(req2, next));
    EXPECT_EQ(r.status, http::status::temporary_redirect);
    EXPECT_EQ(r.headers[http::field::location], "/top");
    EXPECT_TRUE(r.body.empty());
}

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

}  // namespace
}  // namespace title_test
