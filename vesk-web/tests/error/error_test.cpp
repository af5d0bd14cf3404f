/*
 * Tests the error helpers. single_line joins a chain of nested errors with ": ". diagnostic puts
 * the outermost message first, then a "Caused by:" section that numbers causes only when there are
 * two or more and escapes control characters. nest builds such chains with rethrow_with_context,
 * and with rethrows a stored chain so a check can inspect it. The handler tests wrap coroutines in
 * api_handler and page_handler: a thrown error becomes either a JSON body with its status or an
 * HTML page with its text escaped.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include "../test_support.h"

namespace error_test {
namespace {

using vesk::Error;
namespace http = boost::beast::http;

// Only std::exception types reach f. Anything else propagates out of the test.
template <class F>
void with(std::exception_ptr p, F f) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        f(e);
    }
}

// A chain of the given messages, outermost first.
std::exception_ptr nest(const std::vector<std::string>& msgs) {
    // cur starts empty, so the innermost (last) message is thrown as a plain Error. Each earlier
    // message then wraps the chain built so far.
    std::exception_ptr cur;
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        try {
            if (!cur) throw Error(*it);
            try {
                std::rethrow_exception(cur);
            } catch (...) {
                // Called inside the catch, rethrow_with_context takes its cause from the exception
                // being handled and throws a new exception carrying the message.
                vesk::rethrow_with_context(*it);
            }
        } catch (...) {
            // The exception just thrown becomes the inner one for the next, outer message.
            cur = std::current_exception();
        }
    }
    return cur;
}

TEST(ErrorChain, SingleLineAndDiagnosticForms) {
    struct Case {
        std::vector<std::string> chain;
        std::string single;
        std::string diag;
    };
    // A single cause is indented without a number, and two or more get "0:", "1:" and so on.
    // single_line keeps control characters as they are, while diagnostic escapes them in every
    // message.
    const Case cases[] = {
        {{"alone"}, "alone", "alone"},
        {{"Could not read /etc/swupdate.watch", "No such file or directory (os error 2)"},
         "Could not read /etc/swupdate.watch: No such file or directory (os error 2)",
         "Could not read /etc/swupdate.watch\n\nCaused by:\n    No such file or directory (os "
         "error 2)"},
        {{"outer", "middle", "inner"},
         "outer: middle: inner",
         "outer\n\nCaused by:\n    0: middle\n    1: inner"},
        // Helper output and client texts inside the messages cannot start a
        // line of their own nor reach the terminal: the form's own line
        // breaks are the only ones.
        {{"outer", "Command [\"x\"] failed\nstderr:\nboom"},
         "outer: Command [\"x\"] failed\nstderr:\nboom",
         "outer\n\nCaused by:\n    Command [\"x\"] failed\\nstderr:\\nboom"},
        {{"Invalid x\r\n2099-01-01T00:00:00.000000Z ERROR vesk_web::server: forged\x1b[8m"},
         "Invalid x\r\n2099-01-01T00:00:00.000000Z ERROR vesk_web::server: forged\x1b[8m",
         "Invalid x\\r\\n2099-01-01T00:00:00.000000Z ERROR vesk_web::server: forged\\u{1b}[8m"},
    };
    for (const auto& c : cases) {
        with(nest(c.chain), [&](const std::exception& e) {
            EXPECT_EQ(vesk::single_line(e), c.single);
            EXPECT_EQ(vesk::diagnostic(e), c.diag);
        });
    }
    // Eleven causes: numbers stay right-aligned in five columns.
    std::vector<std::string> many{"top"};
    // GCC 12 false positive: a bound past any object in the inlined insert of "..." + string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int i = 0; i < 11; ++i) many.push_back("c" + std::to_string(i));
#pragma GCC diagnostic pop
    with(nest(many), [](const std::exception& e) {
        // Numbers are padded so single digits get four spaces and "10:" three, keeping the colons
        // aligned.
        EXPECT_NE(vesk::diagnostic(e).find("\n    9: c9\n   10: c10"), std::string::npos);
    });
}

TEST(ApiErrors, ResponseIsStatusAndSingleErrorMember) {
    // The response takes error_with_status's status, and the body is a JSON object with one
    // "error" member.
    auto r = vesk::error_into_response(
        vesk::error_with_status(http::status::unauthorized, "No auth found"));
    EXPECT_EQ(r.status, http::status::unauthorized);
    EXPECT_EQ(r.headers[http::field::content_type], "application/json");
    EXPECT_EQ(r.body, R"({"error":"No auth found"})");

    with(nest({"a", "b", "c \"quoted\"\n"}), [](const std::exception& e) {
        // A chain with no status of its own gives 500 and its single-line text, with the quotes
        // and newline escaped for JSON.
        auto r = vesk::error_into_response(vesk::error_from_display(e));
        EXPECT_EQ(r.status, http::status::internal_server_error);
        EXPECT_EQ(r.body, R"({"error":"a: b: c \"quoted\"\n"})");
    });
}

TEST(HandlerEdges, ApiHandlerTurnsEveryFailureIntoJson) {
    struct Case {
        std::function<void()> fail;
        http::status status;
        std::string body;
    };
    // An ApiError keeps its own status. Any other error gives 500 with the chain's single-line
    // text.
    const Case cases[] = {
        {[] { throw vesk::ApiError("Invalid password", http::status::unauthorized); },
         http::status::unauthorized, R"({"error":"Invalid password"})"},
        {[] {
             try {
                 throw Error("inner");
             } catch (...) {
                 vesk::rethrow_with_context("outer");
             }
         },
         http::status::internal_server_error, R"({"error":"outer: inner"})"},
    };
    for (const auto& c : cases) {
        auto h =
            vesk::api_handler([&](vesk::web::Request&) -> vesk::web::Task<vesk::web::Response> {
                // The throw happens inside the coroutine body, so it surfaces when the task runs
                // and api_handler turns it into the response.
                c.fail();
                co_return vesk::web::Response::empty(http::status::ok);
            });
        vesk::web::Request req;
        auto r = vesk::test::run(h(req));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(HandlerEdges, PageHandlerPassesResponsesAndRendersErrors) {
    vesk::test::customize();
    auto redirect =
        vesk::page_handler([](vesk::web::Request&) -> vesk::web::Task<vesk::web::Response> {
            co_return vesk::web::Response::redirect(http::status::see_other, "/wlan");
        });
    vesk::web::Request req;
    // A response the handler returns passes through with its status, Location header and empty
    // body.
    auto r = vesk::test::run(redirect(req));
    EXPECT_EQ(r.status, http::status::see_other);
    EXPECT_EQ(r.headers[http::field::location], "/wlan");
    EXPECT_TRUE(r.body.empty());

    auto failing =
        vesk::page_handler([](vesk::web::Request&) -> vesk::web::Task<vesk::web::Response> {
            throw vesk::PageError("<script>alert(\"x\")</script> it's");
            // This co_return is what makes the lambda a coroutine. Without it the lambda could not
            // return a Task.
            co_return vesk::web::Response::empty(http::status::ok);
        });
    r = vesk::test::run(failing(req));
    EXPECT_EQ(r.status, http::status::internal_server_error);
    EXPECT_EQ(r.headers[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>エラー</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<p>設定できませんでした。</p>"), std::string::npos);
    // The PageError text goes into a pre block with <, >, quotes and the apostrophe
    // entity-escaped, so no raw script tag remains.
    EXPECT_NE(r.body.find("<pre>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; it&#x27;s</pre>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("<script>alert"), std::string::npos);
}

}  // namespace
}  // namespace error_test
