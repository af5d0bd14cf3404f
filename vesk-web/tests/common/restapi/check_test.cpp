#include "common/restapi/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk::common::restapi;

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
        {"YQ", nullptr},         // padding left out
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

vesk::web::http::fields auth(std::vector<std::string> values) {
    vesk::web::http::fields f;
    f.insert(vesk::web::http::field::host, "x");
    for (auto& v : values) f.insert(vesk::web::http::field::authorization, v);
    return f;
}

std::string describe(const std::optional<RestCredentials>& c) {
    if (!c) return "none";
    if (auto* b = std::get_if<BasicCredentials>(&*c)) return "basic " + b->user + "|" + b->password;
    return "bearer " + std::get<BearerCredentials>(*c).token + "|";
}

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
