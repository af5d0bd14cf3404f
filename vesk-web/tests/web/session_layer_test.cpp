/*
 * Tests session_layer against a MemoryStore: which Set-Cookie header comes back and what stays in
 * the store for each mix of incoming id cookie and handler action. Other tests check that values
 * persist between requests and how request_cookie picks one cookie out of the Cookie headers.
 * handler_for gives each action a handler that touches the request's session. run wraps the store
 * in a shared_ptr with a do-nothing deleter, so the test keeps ownership and can inspect the store
 * after the layer is gone.
 */
#include "web/session_layer.h"

#include <gtest/gtest.h>

#include "../run_task.h"

namespace session_layer_test {
namespace {

using namespace vesk::web;
using vesk::session_store::MemoryStore;
using vesk::session_store::SessionId;
using vesk::session_store::SessionRecord;
using vesk::testing::run_task;

enum class Action { none, read, insert, remove, flush, insert_then_500 };

Handler handler_for(Action action) {
    return [action](Request& req) -> Task<Response> {
        Session& s = session(req);
        switch (action) {
            case Action::none:
                break;
            case Action::read:
                co_await s.get("login");
                break;
            case Action::insert:
                co_await s.insert("login", true);
                break;
            case Action::remove:
                co_await s.remove("login_error");
                break;
            case Action::flush:
                co_await s.flush();
                break;
            case Action::insert_then_500:
                co_await s.insert("login", true);
                // Changes the session and then fails; the table expects neither a save nor a
                // cookie for this action.
                co_return Response::empty(http::status::internal_server_error);
        }
        co_return Response::text(http::status::ok, "ok");
    };
}

struct Outcome {
    unsigned status;
    std::vector<std::string> set_cookies;
};

Outcome run(MemoryStore& store, Action action, std::optional<std::string> cookie) {
    // The empty deleter leaves the test's store alive when the layer drops its pointer.
    auto layer = session_layer(std::shared_ptr<MemoryStore>(&store, [](MemoryStore*) {}));
    Handler h = handler_for(action);
    Request req;
    // The id cookie sits between other cookies, so the layer has to pick it out by name.
    if (cookie) req.headers.insert(http::field::cookie, "theme=dark; id=" + *cookie + "; x=1");
    Response res = run_task(layer(req, h));
    Outcome o{static_cast<unsigned>(res.status), {}};
    for (const auto& f : res.headers)
        if (f.name() == http::field::set_cookie) o.set_cookies.emplace_back(f.value());
    return o;
}

// Saves a record holding login, and login_error on request, under a fresh random id. The cookie
// value returned is the id's string form.
std::string stored_session(MemoryStore& store, bool login_error = false) {
    SessionRecord r;
    r.data["login"] = true;
    if (login_error) r.data["login_error"] = true;
    r.id = SessionId::random();
    store.create(r);
    return r.id.to_string();
}

enum class Cookie { none, known, unknown, malformed };
enum class Expect { nothing, set_new, set_same, remove };

// Per the table, only a changed session is saved and answered with a cookie, and only when the
// handler does not answer 500. flush deletes both the record and the cookie. An unknown id is
// cleared only once read, and a malformed one is cleared even unread.
TEST(SessionLayer, SaveAndDeleteRules) {
    struct Case {
        Cookie cookie;
        Action action;
        Expect expect;
        std::size_t stored_after;  // items in the store afterwards
    } cases[] = {
        {Cookie::none, Action::none, Expect::nothing, 0},
        {Cookie::none, Action::read, Expect::nothing, 0},
        {Cookie::none, Action::insert, Expect::set_new, 1},
        {Cookie::none, Action::insert_then_500, Expect::nothing, 0},
        {Cookie::none, Action::flush, Expect::nothing, 0},
        {Cookie::known, Action::none, Expect::nothing, 1},
        {Cookie::known, Action::read, Expect::nothing, 1},
        {Cookie::known, Action::insert, Expect::set_same, 1},
        {Cookie::known, Action::remove, Expect::set_same, 1},
        {Cookie::known, Action::insert_then_500, Expect::nothing, 1},
        {Cookie::known, Action::flush, Expect::remove, 0},
        // An id the store does not know: removed once the session is read;
        // a request that never reads it ("/static") leaves the cookie alone.
        {Cookie::unknown, Action::none, Expect::nothing, 0},
        {Cookie::unknown, Action::read, Expect::remove, 0},
        {Cookie::unknown, Action::insert, Expect::set_new, 1},
        {Cookie::malformed, Action::none, Expect::remove, 0},
        {Cookie::malformed, Action::insert, Expect::set_new, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        MemoryStore store;
        std::optional<std::string> cookie;
        if (c.cookie == Cookie::known) cookie = stored_session(store, true);
        if (c.cookie == Cookie::unknown) cookie = SessionId::random().to_string();
        if (c.cookie == Cookie::malformed) cookie = "not-a-session-id";
        Outcome o = run(store, c.action, cookie);
        EXPECT_EQ(store.ids().size(), c.stored_after);
        switch (c.expect) {
            case Expect::nothing:
                EXPECT_TRUE(o.set_cookies.empty());
                break;
            case Expect::remove:
                ASSERT_EQ(o.set_cookies.size(), 1u);
                // A removal sets an empty value, Max-Age=0 and an Expires date in GMT.
                EXPECT_TRUE(o.set_cookies[0].starts_with("id=; Path=/; Max-Age=0; Expires="))
                    << o.set_cookies[0];
                EXPECT_TRUE(o.set_cookies[0].ends_with(" GMT"));
                break;
            case Expect::set_new:
            case Expect::set_same: {
                ASSERT_EQ(o.set_cookies.size(), 1u);
                const std::string& sc = o.set_cookies[0];
                // "id=" is 3 characters, the encoded id 22, and the attribute tail 50, so the
                // attributes start at offset 25; Max-Age=43200 is 12 hours.
                ASSERT_EQ(sc.size(), 3 + 22 + 50u) << sc;
                EXPECT_EQ(sc.substr(25), "; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
                auto id = SessionId::parse(sc.substr(3, 22));
                ASSERT_TRUE(id);
                // The store must hold exactly the session named in the cookie.
                EXPECT_EQ(store.ids(), std::vector<SessionId>{*id});
                if (c.expect == Expect::set_same) {
                    EXPECT_EQ(sc.substr(3, 22), *cookie);
                }
                // An unknown or malformed incoming id is never reused for a new session.
                if (c.expect == Expect::set_new && cookie) {
                    EXPECT_NE(sc.substr(3, 22), *cookie);
                }
                break;
            }
        }
    }
}

TEST(SessionLayer, ValuesSurviveBetweenRequests) {
    MemoryStore store;
    auto layer = session_layer(std::shared_ptr<MemoryStore>(&store, [](MemoryStore*) {}));
    std::string id = stored_session(store, true);
    std::optional<nlohmann::json> removed, login, after;
    Handler h = [&](Request& req) -> Task<Response> {
        // remove yields the value it removed, so removing login_error gives true here.
        removed = co_await session(req).remove("login_error");
        login = co_await session(req).get("login");
        after = co_await session(req).get("login_error");
        co_return Response::text(http::status::ok, "");
    };
    Request req;
    req.headers.insert(http::field::cookie, "id=" + id);
    run_task(layer(req, h));
    EXPECT_EQ(removed, nlohmann::json(true));
    EXPECT_EQ(login, nlohmann::json(true));
    EXPECT_FALSE(after);
    auto rec = store.load(*SessionId::parse(id));
    ASSERT_TRUE(rec);
    // After the request, only login is left in the saved record.
    EXPECT_EQ(rec->data.size(), 1u);
    EXPECT_EQ(rec->data.at("login"), true);
}

TEST(SessionLayer, RequestCookie) {
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> id;
    } cases[] = {
        {{}, std::nullopt},
        {{"id=abc"}, "abc"},
        {{"a=1;id=abc; b=2"}, "abc"},
        {{"xid=1; idx=2"}, std::nullopt},
        {{"a=1", "id=second-header"}, "second-header"},
        {{"id=first; id=second"}, "first"},
        {{"id=\"quoted\""}, "quoted"},
    };
    // Per the cases, the name must match exactly, the first id wins across cookies and headers
    // alike, spaces after ";" are optional, and surrounding quotes are removed.
    for (const auto& c : cases) {
        Request req;
        for (const auto& h : c.headers) req.headers.insert(http::field::cookie, h);
        EXPECT_EQ(request_cookie(req, "id"), c.id) << (c.headers.empty() ? "" : c.headers[0]);
    }
}

}  // namespace
}  // namespace session_layer_test
