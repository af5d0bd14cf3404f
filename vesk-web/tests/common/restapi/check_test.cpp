/*
 * These tests cover REST authentication: strict base64 decoding, choosing credentials from the
 * Authorization headers, and check_rest_auth falling back to a logged-in session while checking
 * the Origin. auth builds header sets, and describe flattens a parse result into comparable text.
 * FakeSession serves a fixed login value and records any write. authorise drives check_rest_auth
 * to completion on its own io_context and reports either "admitted" or the refusal's status and
 * message.
 */
#include "common/restapi/check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "error/error.h"

namespace check_test {
namespace {

using namespace vesk::common::restapi;

// Only the standard alphabet with full padding to a multiple of four is accepted. Missing or short
// padding, padding in the middle, a padding-only group, URL-safe characters and any whitespace are
// refused. Leftover bits before the padding must be zero, so "YQ==" decodes but "YR==" does not.
TEST(Base64Strict, Table) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"dXNlcjpwYXNz", "user:pass"},
        {"Pz8/Pj4+", "?\?\?>>>"},  // "+" and "/" of the standard alphabet
        {"YQ", nullptr},           // padding left out
        {"YQ=", nullptr},
        {"YWI", nullptr},
        {"YR==", nullptr},  // non-zero trailing bits
        {"YWJ=", nullptr},
        {"YQ==YQ==", nullptr},  // padding inside
        {"Y===", nullptr},
        {"====", nullptr},
        {"Pz8_Pj4-", nullptr},  // URL-safe alphabet
        {"YW Jj", nullptr},
        {" YWJj", nullptr},
        {"YWJj\n", nullptr},
    };
    for (const auto& c : cases) {
        auto got = decode_base64_strict(c.in);
        if (c.out)
            EXPECT_EQ(got, std::optional<std::string>(c.out)) << c.in;
        else
            EXPECT_EQ(got, std::nullopt) << c.in;
    }
}

// A Host header is added so that Authorization is not the only field. Each value becomes its own
// Authorization header, in the order given.
vesk::web::http::fields auth(std::vector<std::string> values) {
    vesk::web::http::fields f;
    f.insert(vesk::web::http::field::host, "x");
    for (auto& v : values) f.insert(vesk::web::http::field::authorization, v);
    return f;
}

// "|" marks the split between user and password, and it also ends a bearer token, so leading or
// trailing spaces stay visible.
std::string describe(const std::optional<RestCredentials>& c) {
    if (!c) return "none";
    if (auto* b = std::get_if<BasicCredentials>(&*c)) return "basic " + b->user + "|" + b->password;
    return "bearer " + std::get<BearerCredentials>(*c).token + "|";
}

// Values are tried in order, and the first usable one wins. "Basic " and "Bearer " are matched
// case-sensitively with exactly one space, and the rest is not trimmed. A Basic payload must be
// strict base64, UTF-8, and contain a colon, and it is split at the first colon. Unusable values
// are skipped, but a value that is not text, such as the byte 0x80 or the control 0x01, stops the
// search with no result.
TEST(ParseAuthorization, FirstUsableValue) {
    struct Case {
        std::vector<std::string> values;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "none"},
        {{"Basic dXNlcjpwYXNz"}, "basic user|pass"},
        {{"Basic OnNlY3JldA=="}, "basic |secret"},  // empty user
        {{"Basic dTpwOnE6"}, "basic u|p:q:"},       // split at the first colon
        {{"Basic dTo="}, "basic u|"},               // empty password
        {{"Basic dXNlcg=="}, "none"},               // no colon
        {{"Basic dXNlcjpwYXNz="}, "none"},          // bad padding
        {{"Basic /w=="}, "none"},                   // not UTF-8
        {{"basic dXNlcjpwYXNz"}, "none"},           // scheme is case-sensitive
        {{"Basic  dXNlcjpwYXNz"}, "none"},          // not trimmed
        {{"Bearer abc"}, "bearer abc|"},
        {{"Bearer  abc"}, "bearer  abc|"},  // not trimmed
        {{"Bearer"}, "none"},
        {{"bearer abc"}, "none"},
        {{"Token x", "Bearer abc"}, "bearer abc|"},
        {{"Basic bad", "Bearer abc"}, "bearer abc|"},
        {{"Bearer a\tb"}, "bearer a\tb|"},
        {{"Bearer \x80", "Bearer abc"}, "none"},  // a non-text value ends the search
        {{"Token \x01", "Bearer abc"}, "none"},
        {{"Bearer abc", "Basic dXNlcjpwYXNz"}, "bearer abc|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(parse_authorization(auth(c.values))), c.expected)
            << (c.values.empty() ? "" : c.values.front());
}

}  // namespace
}  // namespace check_test

namespace check_test {
namespace {

namespace web = vesk::web;
namespace asio = boost::asio;

// get yields the login only for the key "login", and only when it is not JSON null. Every mutating
// call sets changed, so the tests can assert that the check only reads.
class FakeSession : public web::Session {
public:
    explicit FakeSession(nlohmann::json login) : login_(std::move(login)) {}
    web::Task<std::optional<nlohmann::json>> get(const std::string& key) override {
        if (key == "login" && !login_.is_null()) co_return login_;
        co_return std::nullopt;
    }
    web::Task<void> insert(const std::string&, nlohmann::json) override {
        changed = true;
        co_return;
    }
    web::Task<std::optional<nlohmann::json>> remove(const std::string&) override {
        changed = true;
        co_return std::nullopt;
    }
    web::Task<void> flush() override {
        changed = true;
        co_return;
    }
    bool changed = false;

private:
    nlohmann::json login_;
};

// The handler first sets "admitted" and overwrites it only when an exception arrived. An ApiError
// becomes "status message", and any other exception is prefixed with "other". "pending" would
// remain only if io.run() returned without the handler running.
std::string authorise(web::Request& req) {
    asio::io_context io;
    std::string out = "pending";
    asio::co_spawn(io, check_rest_auth(req, TokenPermission::NetworkAdmin),
                   [&](std::exception_ptr e) {
                       out = "admitted";
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const vesk::ApiError& a) {
                           out = std::to_string(static_cast<int>(a.status)) + " " + a.what();
                       } catch (const std::exception& x) {
                           out = std::string("other ") + x.what();
                       }
                   });
    io.run();
    return out;
}

// Without usable credentials only a logged-in session admits, and asking it
// changes nothing.
TEST(CheckRestAuth, SessionFallback) {
    struct Case {
        std::optional<nlohmann::json> login;  // nullopt: no session layer
        std::vector<std::string> authorization;
        const char* expected;
    };
    // Only a JSON boolean true admits. false, null, the string "true" and the number 1 all give
    // 401. Headers that cannot be used, like the bad padding or the lowercase scheme, fall through
    // to the session.
    const Case cases[] = {
        {true, {}, "admitted"},
        {std::nullopt, {}, "401 No auth found"},
        {nlohmann::json(), {}, "401 No auth found"},
        {false, {}, "401 No auth found"},
        {"true", {}, "401 No auth found"},
        {1, {}, "401 No auth found"},
        {true, {"Basic dXNlcjpwYXNz="}, "admitted"},  // unusable, skipped
        {true, {"bearer abc"}, "admitted"},
        {false, {"Digest abc"}, "401 No auth found"},
    };
    for (const auto& c : cases) {
        web::Request req;
        for (const auto& v : c.authorization)
            req.headers.insert(web::http::field::authorization, v);
        std::shared_ptr<FakeSession> session;
        // Without a login value, no SessionHandle is inserted at all.
        if (c.login) {
            session = std::make_shared<FakeSession>(*c.login);
            req.ext.insert(web::SessionHandle(session));
        }
        EXPECT_EQ(authorise(req), c.expected) << (c.login ? c.login->dump() : "no session");
        if (session) {
            EXPECT_FALSE(session->changed);
        }
    }
}

// Only the session's authority is bound to the server's own origin; a
// logged-out session is told what it always was.
TEST(CheckRestAuth, SessionRefusedFromForeignOrigin) {
    struct Case {
        nlohmann::json login;
        web::http::verb method;
        const char* origin;  // nullptr: none
        const char* expected;
    };
    // Once the session admits, POST and DELETE must carry an Origin equal to https plus the Host
    // value. A missing Origin is admitted, while "null" or another port is refused with 403. GET
    // is not checked. A logged-out session still gets 401, not 403.
    const Case cases[] = {
        {true, web::http::verb::post, "https://[::1]:58080", "admitted"},
        {true, web::http::verb::post, nullptr, "admitted"},
        {true, web::http::verb::post, "https://[::1]:8443",
         "403 Request from a foreign origin refused"},
        {true, web::http::verb::delete_, "null", "403 Request from a foreign origin refused"},
        {true, web::http::verb::get, "https://[::1]:8443", "admitted"},
        {false, web::http::verb::post, "https://[::1]:8443", "401 No auth found"},
    };
    for (const auto& c : cases) {
        web::Request req;
        req.method = c.method;
        // SecureTransport makes the expected origin scheme https, and the Host header supplies
        // "[::1]:58080".
        req.ext.insert(web::SecureTransport{});
        req.headers.set(web::http::field::host, "[::1]:58080");
        if (c.origin) req.headers.set(web::http::field::origin, c.origin);
        req.ext.insert(web::SessionHandle(std::make_shared<FakeSession>(c.login)));
        EXPECT_EQ(authorise(req), c.expected) << (c.origin ? c.origin : "no Origin");
    }
}

}  // namespace
}  // namespace check_test
