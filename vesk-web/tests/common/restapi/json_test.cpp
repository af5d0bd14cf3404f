/*
 * Tests how request bodies are read into records by JsonOrForm, OptionalJsonOrForm and
 * read_page_form. Each case builds a Request whose body is handed out as a single chunk. It runs
 * the read on its own io_context and turns the record, or the error thrown, into one line of text.
 * check then compares that line with the expected text, where a trailing '*' matches any ending.
 * Errors of type ApiError show as "error <status>: …" and FormRejection as "rejected <status>: …",
 * so each expectation also pins the status the reader chose.
 */
#include "common/restapi/json.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <sstream>

#include "common/restapi/records.h"

namespace json_test {
namespace {

using namespace vesk::common::restapi;
namespace web = vesk::web;
namespace asio = boost::asio;
using vesk::common::iptables::PortForwardingInfo;
using web::http::verb;

// Upload body that gives the whole string as its one chunk; read() tells whether that chunk has
// already been taken.
class Body : public web::BodySource {
public:
    explicit Body(std::string b) : body_(std::move(b)) {}
    web::Task<std::optional<std::string>> next_chunk() override {
        // A second call returns nullopt, which ends the stream, so a reader asking for more after
        // the single chunk sees end of body rather than the same bytes again.
        if (done_) co_return std::nullopt;
        done_ = true;
        co_return body_;
    }
    bool read() const { return done_; }

private:
    std::string body_;
    bool done_ = false;
};

// --- text forms of the records, to compare whole results at once --------------

std::string opt(const std::optional<std::string>& v) { return v ? '"' + *v + '"' : "-"; }
// Every opt overload writes an absent value as "-" and a present string in quotes, so absent and
// empty stay apart: an empty optional password shows as "" while a missing one shows as -.
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
std::string opt(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
// Each element is quoted and followed by a comma, trailing one included, so ["a","b"] shows as
// ["a","b",] and an empty list shows as [].
std::string opt(const std::optional<std::vector<std::string>>& v) {
    if (!v) return "-";
    std::string s = "[";
    for (const auto& x : *v) s += '"' + x + "\",";
    return s + "]";
}
// The show overloads write fields in declaration order, separated by spaces. Required strings are
// not quoted, so an empty start_addr with end_addr "b" shows as " b -", with a leading space.
std::string show(const DhcpSetupParam& p) {
    return p.start_addr + " " + p.end_addr + " " + opt(p.lease_time);
}
std::string show(const WwanSetupParam& p) {
    return p.apn + " " + opt(p.user) + " " + opt(p.password) + " " + opt(p.auth_type) + " " +
           opt(p.mccmnc) + " " + opt(p.device) + " " + opt(p.ipv6);
}
std::string show(const SmsMessageParam& p) { return p.phone_number + " " + p.message; }
std::string show(const RestPasswordParam& p) { return p.password + " " + opt(p.hashed); }
std::string show(const ScanParam& p) { return opt(p.rescan); }
std::string show(const ApDeleteParam& p) { return opt(p.interface); }
std::string show(const ApSetupParam& p) {
    return p.ssid + " " + p.passphrase + " " + p.bridge_addr + " " + opt(p.hw_mode) + " " +
           opt(p.channel) + " " + opt(p.interface);
}
std::string show(const ConnectParam& p) {
    return p.ssid + " " + opt(p.passphrase) + " " + opt(p.interface) + " " + opt(p.bssid) + " " +
           opt(p.hidden);
}
std::string show(const TimezoneParam& p) { return p.timezone; }
std::string show(const NtpSettingsParam& p) { return opt(p.servers) + " " + opt(p.initstepslew); }
// The quotes reveal which alternative of the timestamp variant the reader filled. JSON 1700000000
// gives the int64 and prints bare; the form value "1700000000" stays a string and prints quoted.
std::string show(const TimeSyncParam& p) {
    if (auto* s = std::get_if<std::string>(&p.timestamp)) return '"' + *s + '"';
    return std::to_string(std::get<std::int64_t>(p.timestamp));
}
std::string show(const SwuUrl& p) { return p.url; }
// Each permission goes through to_string with a trailing comma, e.g. SwuView then Admin gives
// "SwuView,Admin,".
std::string show(const PermissionsParam& p) {
    std::string s;
    for (auto x : p.permissions) s += std::string(to_string(x)) + ",";
    return s;
}
std::string show(const CustomRestParam& p) { return opt(p.args) + " " + opt(p.root); }
// protocol is a plain string here. The tests expect "tcp" when it is left out or null in JSON, but
// an empty string when a form sends "protocol=".
std::string show(const vesk::common::iptables::PortForwardingInfo& p) {
    return p.interface + " " + p.protocol + " " + p.dport + " " + p.destination + " " +
           p.destination_port;
}
// Writes the entries in the map's own iteration order. The JSON case gives ipv4.method before
// ipv4.dns yet expects ipv4.dns first, so the order is by key, not by position in the body.
std::string show(const PropertyMap& p) {
    std::string s;
    for (const auto& [k, v] : p.entries) s += k + "=" + v + ";";
    return s;
}

// A nullopt content_type leaves the header unset, which is a different case from a header present
// with an odd value. The query is set separately because GET reads its form from it.
web::Request request(verb method, std::optional<std::string> content_type, std::string body,
                     std::string query = "") {
    web::Request r;
    r.method = method;
    r.query = std::move(query);
    if (content_type) r.headers.set(web::http::field::content_type, *content_type);
    r.body = std::make_shared<Body>(std::move(body));
    return r;
}

// A fresh io_context per call keeps the cases apart. The completion handler writes into out by
// reference, which is sound because io.run() returns only after the spawned task and its handler
// have finished.
template <class F>
std::string run(F make_task) {
    asio::io_context io;
    std::string out;
    // Catch clauses are tried in order, so ApiError and FormRejection are matched before the
    // general std::exception clause; anything else shows as "other: …".
    asio::co_spawn(io, make_task(), [&](std::exception_ptr e, std::string s) {
        if (!e) {
            out = s;
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const vesk::ApiError& a) {
            out = "error " + std::to_string(static_cast<int>(a.status)) + ": " + a.what();
        } catch (const FormRejection& r) {
            out = "rejected " + std::to_string(static_cast<int>(r.status)) + ": " + r.what();
        } catch (const std::exception& x) {
            out = std::string("other: ") + x.what();
        }
    });
    io.run();
    return out;
}

// The lambda captures r by reference; r outlives the task because run drives the io_context to
// completion before returning.
template <class T>
std::string required(web::Request r) {
    return run(
        [&]() -> web::Task<std::string> { co_return show(co_await JsonOrForm<T>::read(r)); });
}

// "none" stands for an empty result. The tests expect it for DELETE with no content type or with
// text/plain, while a JSON type with an empty body is still an error.
template <class T>
std::string optional(web::Request r) {
    return run([&]() -> web::Task<std::string> {
        auto v = co_await OptionalJsonOrForm<T>::read(r);
        co_return v ? show(*v) : "none";
    });
}

// read_page_form reports failures as FormRejection, so these cases show "rejected <status>" with
// statuses such as 400, 413, 415 and 422.
template <class T>
std::string page(web::Request r) {
    return run([&]() -> web::Task<std::string> { co_return show(co_await read_page_form<T>(r)); });
}

// line keeps the source line of the CASE so that a failing expectation in a long list can be
// found.
struct Case {
    std::function<std::string()> read;
    std::string expected;
    int line;
};
// Wraps the expression in a captureless lambda, so the read runs only when check calls it and
// every case gets its own request. Because nothing is captured, the expression may name only
// namespace-scope values such as kJson.
#define CASE(read, expected)                    \
    Case {                                      \
        [] { return read; }, expected, __LINE__ \
    }

constexpr const char* kJson = "application/json";
constexpr const char* kForm = "application/x-www-form-urlencoded";
// Expected when the content type is missing, unrecognised, or contains a control character, as in
// the "application/json\x01" case, and also for a GET that has no content type.
const std::string kNoType =
    "error 500: `content-type` must be set (application/json or "
    "application/x-www-form-urlencoded)";
// The JSON reader's own wording follows this prefix, so cases append '*' instead of quoting it
// whole.
const std::string kJsonPrefix =
    "error 500: Failed to deserialize the JSON body into the target type: ";

// For example, expected "error 500: Failed to parse*" matches any got that begins with "error 500:
// Failed to parse". Without a trailing '*' only an exact match counts.
bool matches(const std::string& got, const std::string& expected) {
    // A trailing "*" stands for the JSON reader's own wording after a prefix.
    if (expected.ends_with("*")) return got.starts_with(expected.substr(0, expected.size() - 1));
    return got == expected;
}

// Runs every case, even after a failure, and reports each mismatch with its CASE line.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string got = c.read();
        EXPECT_TRUE(matches(got, c.expected))
            << "line " << c.line << "\n  got:      " << got << "\n  expected: " << c.expected;
    }
}

// The JSON media type is matched case-insensitively and may carry parameters, yet
// "application/jsonp" gets a message of its own. The form type must be lower-case:
// "Application/x-www-form-urlencoded" is rejected. With a form type, GET reads the query and
// ignores the body.
TEST(JsonOrForm, ChoosesTheBranchByContentType) {
    check({
        CASE(required<DhcpSetupParam>(request(verb::post, "text/plain", "x")), kNoType),
        CASE(required<DhcpSetupParam>(request(verb::post, std::nullopt, "")), kNoType),
        CASE(required<ScanParam>(request(verb::get, std::nullopt, "", "rescan=true")), kNoType),
        CASE(required<DhcpSetupParam>(request(verb::post, "application/json\x01", "{}")), kNoType),
        CASE(required<DhcpSetupParam>(request(verb::post, "APPLICATION/JSON; charset=UTF-8",
                                              R"({"start_addr":"a","end_addr":"b"})")),
             "a b -"),
        CASE(required<DhcpSetupParam>(request(verb::post, "application/jsonp", "{}")),
             "error 500: Expected request with `Content-Type: application/json`"),
        CASE(required<DhcpSetupParam>(request(verb::post,
                                              "application/x-www-form-urlencoded; charset=utf-8",
                                              "start_addr=a&end_addr=b")),
             "a b -"),
        CASE(
            required<DhcpSetupParam>(request(verb::post, "Application/x-www-form-urlencoded",
                                             "start_addr=a&end_addr=b")),
            "error 500: Form requests must have `Content-Type: application/x-www-form-urlencoded`"),
        // GET reads its query as the form, never the body.
        CASE(required<ScanParam>(request(verb::get, kForm, "rescan=true", "rescan=false")),
             "false"),
        CASE(required<ScanParam>(request(verb::get, kForm, "", "")), "-"),
        CASE(required<ScanParam>(request(verb::get, kJson, R"({"rescan":true})")), "true"),
        CASE(optional<ApDeleteParam>(request(verb::delete_, std::nullopt, "")), "none"),
        CASE(optional<ApDeleteParam>(request(verb::delete_, "text/plain", "interface=x")), "none"),
        CASE(optional<ApDeleteParam>(request(verb::delete_, kJson, "")),
             "error 500: Failed to parse the request body as JSON: *"),
        CASE(optional<ApDeleteParam>(request(verb::delete_, kForm, "interface=uap0")), "\"uap0\""),
    });
}

// A JSON array fills fields by position and must match the field count. Unknown keys are rejected
// for some records but ignored for SmsMessageParam and TimezoneParam. channel accepts up to
// 4294967295, and one more, or -1, fails. Both a missing protocol and a null one give "tcp".
TEST(JsonOrForm, JsonBranch) {
    check({
        CASE(required<DhcpSetupParam>(request(
                 verb::post, kJson,
                 R"({"start_addr":"192.168.1.10","end_addr":"192.168.1.254","lease_time":null})")),
             "192.168.1.10 192.168.1.254 -"),
        CASE(required<DhcpSetupParam>(
                 request(verb::post, kJson, R"(["192.168.1.10","192.168.1.254","7200"])")),
             "192.168.1.10 192.168.1.254 \"7200\""),
        CASE(required<DhcpSetupParam>(request(verb::post, kJson, R"(["a"])")),
             kJsonPrefix + "invalid length 1, expected struct DhcpSetupParam with 3 elements*"),
        CASE(required<ScanParam>(request(verb::post, kJson, R"([])")),
             kJsonPrefix + "invalid length 0, expected struct ScanParam with 1 element*"),
        CASE(required<ScanParam>(request(verb::post, kJson, R"("x")")),
             kJsonPrefix + "invalid type: string \"x\", expected struct ScanParam*"),
        CASE(required<DhcpSetupParam>(request(verb::post, kJson, R"({"start_addr":"a"})")),
             kJsonPrefix + "missing field `end_addr`*"),
        CASE(required<DhcpSetupParam>(
                 request(verb::post, kJson, R"({"start_addr":"a","end_addr":"b","foo":1})")),
             kJsonPrefix +
                 "unknown field `foo`, expected one of `start_addr`, `end_addr`, `lease_time`*"),
        CASE(required<DhcpSetupParam>(request(
                 verb::post, kJson, R"({"start_addr":"a","start_addr":"a","end_addr":"b"})")),
             kJsonPrefix + "duplicate field `start_addr`*"),
        CASE(required<DhcpSetupParam>(request(verb::post, kJson, R"({"start_addr":"a",)")),
             "error 500: Failed to parse the request body as JSON: *"),
        CASE(required<DhcpSetupParam>(request(verb::post, kJson, "")),
             "error 500: Failed to parse the request body as JSON: *"),
        CASE(required<RestPasswordParam>(request(verb::post, kJson, R"({"password":"p","x":1})")),
             kJsonPrefix + "unknown field `x`, expected `password` or `hashed`*"),
        CASE(required<ScanParam>(request(verb::post, kJson, R"({"rescan":1,"x":1})")),
             kJsonPrefix + "invalid type*"),
        CASE(required<ScanParam>(request(verb::post, kJson, R"({"x":1})")),
             kJsonPrefix + "unknown field `x`, expected `rescan`*"),
        CASE(required<SmsMessageParam>(request(
                 verb::post, kJson, R"({"phone_number":"090","message":"hi","extra":[1]})")),
             "090 hi"),
        CASE(required<RestPasswordParam>(request(verb::post, kJson, R"({"password":""})")), " -"),
        CASE(required<ApSetupParam>(request(
                 verb::post, kJson,
                 R"({"ssid":"s","passphrase":"p","bridge_addr":"b","channel":4294967295})")),
             "s p b - 4294967295 -"),
        CASE(required<ApSetupParam>(request(
                 verb::post, kJson,
                 R"({"ssid":"s","passphrase":"p","bridge_addr":"b","channel":4294967296})")),
             kJsonPrefix + "*"),
        CASE(required<ApSetupParam>(
                 request(verb::post, kJson,
                         R"({"ssid":"s","passphrase":"p","bridge_addr":"b","channel":-1})")),
             kJsonPrefix + "*"),
        CASE(
            required<WwanSetupParam>(request(
                verb::post, kJson,
                R"({"apn":"a","user":"u","password":"","auth_type":"chap","mccmnc":"44010","device":"d","ipv6":false})")),
            "a \"u\" \"\" \"chap\" \"44010\" \"d\" false"),
        CASE(required<ConnectParam>(request(verb::post, kJson, R"({"ssid":"s","hidden":true})")),
             "s - - - true"),
        CASE(required<TimezoneParam>(
                 request(verb::post, kJson, R"({"timezone":"Asia/Tokyo","other":1})")),
             "Asia/Tokyo"),
        CASE(required<NtpSettingsParam>(request(verb::post, kJson, R"({"servers":["a","b"]})")),
             "[\"a\",\"b\",] -"),
        CASE(required<TimeSyncParam>(request(verb::post, kJson, R"({"timestamp":1700000000})")),
             "1700000000"),
        CASE(required<TimeSyncParam>(request(verb::post, kJson, R"({"timestamp":"2024-01-01"})")),
             "\"2024-01-01\""),
        CASE(required<SwuUrl>(request(verb::post, kJson, R"({"url":"https://x/y.swu"})")),
             "https://x/y.swu"),
        CASE(required<PermissionsParam>(
                 request(verb::post, kJson, R"({"permissions":["SwuView","Admin"]})")),
             "SwuView,Admin,"),
        CASE(required<PermissionsParam>(request(verb::post, kJson, R"({"permissions":["admin"]})")),
             kJsonPrefix + "unknown variant `admin`, expected one of `VeskWebRestart`, *"),
        CASE(
            required<CustomRestParam>(request(verb::post, kJson, R"({"args":["-a"],"root":true})")),
            "[\"-a\",] true"),
        CASE(required<PropertyMap>(
                 request(verb::patch, kJson, R"({"ipv4.method":"manual","ipv4.dns":"1.1.1.1"})")),
             "ipv4.dns=1.1.1.1;ipv4.method=manual;"),
        CASE(
            required<PortForwardingInfo>(request(
                verb::post, kJson,
                R"({"interface":"eth0","dport":"8080","destination":"10.0.0.2","destination_port":"80"})")),
            "eth0 tcp 8080 10.0.0.2 80"),
        CASE(
            required<PortForwardingInfo>(request(
                verb::delete_, kJson,
                R"({"interface":"eth0","protocol":null,"dport":"1","destination":"d","destination_port":"2"})")),
            "eth0 tcp 1 d 2"),
        CASE(required<PropertyMap>(request(verb::patch, kJson, R"({"ipv4.method":1})")),
             kJsonPrefix + "invalid type*"),
    });
}

// In forms an empty value makes an optional field absent ("hidden=" shows "-") while a required
// string stays empty. A repeated key fills a list but is refused for a scalar. "%2B36" decodes to
// +36 and reads as 36, "-1" is refused, and the invalid byte %FF becomes U+FFFD. Empty pairs
// between '&'s are skipped.
TEST(JsonOrForm, FormBranch) {
    check({
        CASE(required<ConnectParam>(request(verb::post, kForm, "ssid=a&ssid=b")),
             "error 500: unsupported value"),
        CASE(required<ConnectParam>(request(verb::post, kForm, "ssid=a&hidden=")), "a - - - -"),
        CASE(required<ConnectParam>(request(verb::post, kForm, "ssid=a&hidden=yes")),
             "error 500: provided string was not `true` or `false`"),
        CASE(required<ConnectParam>(request(verb::post, kForm, "ssid=a+b%21&passphrase=&bssid=x")),
             "a b! - - \"x\" -"),
        CASE(required<ApSetupParam>(
                 request(verb::post, kForm, "ssid=s&passphrase=p&bridge_addr=b&channel=%2B36")),
             "s p b - 36 -"),
        CASE(required<ApSetupParam>(
                 request(verb::post, kForm, "ssid=s&passphrase=p&bridge_addr=b&channel=-1")),
             "error 500: invalid digit found in string"),
        CASE(required<ApSetupParam>(request(
                 verb::post, kForm, "ssid=s&passphrase=p&bridge_addr=b&channel=4294967296")),
             "error 500: number too large to fit in target type"),
        CASE(required<ApSetupParam>(request(verb::post, kForm, "ssid=s&passphrase=p")),
             "error 500: missing field `bridge_addr`"),
        CASE(required<DhcpSetupParam>(request(verb::post, kForm, "start_addr=a&end_addr=b&foo=1")),
             "error 500: unknown field `foo`, expected one of `start_addr`, `end_addr`, "
             "`lease_time`"),
        CASE(required<DhcpSetupParam>(request(verb::post, kForm, "end_addr=b")),
             "error 500: missing field `start_addr`"),
        CASE(required<DhcpSetupParam>(request(verb::post, kForm, "start_addr=&end_addr=b")),
             " b -"),
        CASE(required<SmsMessageParam>(
                 request(verb::post, kForm, "phone_number=090&message=hi&foo=1")),
             "090 hi"),
        CASE(required<RestPasswordParam>(request(verb::post, kForm, "password=p&x=1")),
             "error 500: unknown field `x`, expected `password` or `hashed`"),
        CASE(required<ScanParam>(request(verb::post, kForm, "x=1")),
             "error 500: unknown field `x`, expected `rescan`"),
        CASE(required<WwanSetupParam>(request(verb::post, kForm, "apn=a&user=&ipv6=true")),
             "a - - - - - true"),
        CASE(required<NtpSettingsParam>(request(verb::post, kForm, "servers=a&servers=b&x=1")),
             "[\"a\",\"b\",] -"),
        CASE(required<PermissionsParam>(
                 request(verb::post, kForm, "permissions=SwuView&permissions=Admin")),
             "SwuView,Admin,"),
        CASE(required<PermissionsParam>(request(verb::post, kForm, "permissions=Nope")),
             "error 500: unknown variant `Nope`, expected one of `VeskWebRestart`, *"),
        CASE(required<PermissionsParam>(request(verb::post, kForm, "")),
             "error 500: missing field `permissions`"),
        CASE(required<TimeSyncParam>(request(verb::post, kForm, "timestamp=1700000000")),
             "\"1700000000\""),
        CASE(required<SwuUrl>(request(verb::post, kForm, "url=a&x=")),
             "error 500: unknown field `x`, expected `url`"),
        CASE(required<CustomRestParam>(request(verb::post, kForm, "args=-a&args=b&root=false")),
             "[\"-a\",\"b\",] false"),
        CASE(required<PortForwardingInfo>(request(
                 verb::post, kForm, "interface=eth0&dport=1&destination=d&destination_port=2")),
             "eth0 tcp 1 d 2"),
        CASE(required<PortForwardingInfo>(
                 request(verb::post, kForm,
                         "interface=eth0&protocol=&dport=1&destination=d&destination_port=2")),
             "eth0  1 d 2"),
        CASE(required<PortForwardingInfo>(request(verb::post, kForm, "interface=eth0&x=1")),
             "error 500: unknown field `x`, expected one of `interface`, `protocol`, `dport`, "
             "`destination`, `destination_port`"),
        CASE(required<PropertyMap>(request(verb::patch, kForm, "a=1&b=%E3%81%82")),
             "a=1;b=\xe3\x81\x82;"),
        CASE(required<DhcpSetupParam>(request(verb::post, kForm, "start_addr=%FF&end_addr=b")),
             "\xef\xbf\xbd b -"),
        CASE(required<DhcpSetupParam>(request(verb::post, kForm, "&&start_addr=a&&end_addr=b&")),
             "a b -"),
    });
}

// A 100-byte body against a limit of 10 fails in both branches with status 500, before any parsing
// starts.
TEST(JsonOrForm, BodyOverTheLimit) {
    auto r = request(verb::post, kJson, std::string(100, ' '));
    r.body_limit = 10;
    EXPECT_EQ(required<ScanParam>(std::move(r)),
              "error 500: Failed to buffer the request body: length limit exceeded");
    auto f = request(verb::post, kForm, std::string(100, 'a'));
    f.body_limit = 10;
    EXPECT_EQ(required<ScanParam>(std::move(f)),
              "error 500: Failed to buffer the request body: length limit exceeded");
}

// Record declared only for these tests; its schema comes from the record_schema specialization
// that follows.
struct LoginLike {
    std::string password;
    std::string password_confirm;
};

}  // namespace
}  // namespace json_test

// Supplies the field list for LoginLike. Ignore lets unknown keys such as "x=1" pass, while
// duplicates and missing fields still fail.
template <>
const vesk::common::restapi::Schema<json_test::LoginLike>&
vesk::common::restapi::record_schema<json_test::LoginLike>() {
    // Function-local static, so one Schema is built on first use and every read gets the same
    // reference.
    static const Schema<json_test::LoginLike> s{
        "LoginLike",
        {text_field("password", &json_test::LoginLike::password),
         text_field("password_confirm", &json_test::LoginLike::password_confirm)},
        json_record::UnknownKeys::Ignore};
    return s;
}

namespace json_test {
namespace {

// The '|' separator shows where an empty password ends, so two empty fields show as "|".
std::string show(const LoginLike& p) { return p.password + "|" + p.password_confirm; }

// read_page_form chooses the status by cause: 415 for a wrong or missing content type, 422 for a
// POST body that fails to deserialize, 400 for a bad GET query, and 413 for an over-long body. A
// GET without a content type still reads its query.
TEST(PageForm, StatusesAndMessages) {
    const std::string k415 =
        "rejected 415: Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    check({
        CASE(page<LoginLike>(request(verb::post, kForm, "password=a&password_confirm=b&x=1")),
             "a|b"),
        CASE(page<LoginLike>(request(verb::post, kForm, "password=&password_confirm=")), "|"),
        CASE(
            page<LoginLike>(request(verb::post, kForm, "password=a&password=b&password_confirm=c")),
            "rejected 422: Failed to deserialize form body: duplicate field `password`"),
        CASE(page<LoginLike>(request(verb::post, kForm, "password=a")),
             "rejected 422: Failed to deserialize form body: missing field `password_confirm`"),
        CASE(page<LoginLike>(request(verb::post, "application/json", "{}")), k415),
        CASE(page<LoginLike>(request(verb::post, std::nullopt, "password=a")), k415),
        CASE(
            page<LoginLike>(request(verb::post, "Application/x-www-form-urlencoded", "password=a")),
            k415),
        CASE(page<LoginLike>(request(verb::get, std::nullopt, "", "password=a")),
             "rejected 400: Failed to deserialize form: missing field `password_confirm`"),
        CASE(page<LoginLike>(request(verb::get, std::nullopt, "", "password=a&password_confirm=b")),
             "a|b"),
    });
    // The same over-limit body that JsonOrForm reports as 500 is rejected here with 413.
    auto r = request(verb::post, kForm, std::string(100, 'a'));
    r.body_limit = 10;
    EXPECT_EQ(page<LoginLike>(std::move(r)),
              "rejected 413: Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace json_test
