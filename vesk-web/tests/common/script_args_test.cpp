// The three kinds of script argument, each against one table: what real users
// type passes, what a script would misread is refused with the kind's text.
#include "common/script_args.h"

#include <gtest/gtest.h>

#include "error/error.h"

namespace script_args_test {
namespace {

namespace sa = vesk::common::script_args;

// Returned by error_of when nothing is thrown. It differs from every refusal text, so an expected
// pass never equals an expected refusal.
const std::string kPasses = "<no error>";

// Runs fn and returns the what() of any vesk::Error it throws, or kPasses. Any other exception
// escapes and fails the test.
std::string error_of(auto&& fn) {
    try {
        fn();
    } catch (const vesk::Error& e) {
        return e.what();
    }
    return kPasses;
}

// Each row gives one value and whether each of the three kinds accepts it. Any value the text kind
// refuses is refused by all three kinds, and a leading "-" is refused only by the positional and
// name kinds.
TEST(ScriptArgs, EachKindRefusesOnlyWhatItsScriptWouldMisread) {
    // The argument name given to each call appears in its message; the name kind adds " name", so
    // "interface" reads "Invalid interface name".
    const std::string text = "Invalid user: it must not hold control characters";
    const std::string positional =
        "Invalid apn: it must not begin with \"-\" or hold control characters";
    const std::string name =
        "Invalid interface name: it must not begin with \"-\", hold \"/\" or control "
        "characters, or be \".\" or \"..\"";
    // One flag per kind: text_ok for require_text_argument, positional_ok for
    // require_positional_argument, name_ok for require_name_argument.
    struct Case {
        std::string value;
        bool text_ok, positional_ok, name_ok;
    } cases[] = {
        {"eth0", true, true, true},
        {"", true, true, true},
        {"my wifi", true, true, true},
        {"自宅のWi-Fi 5G", true, true, true},
        {"a-b", true, true, true},
        {"0d4c2a61-5f3e", true, true, true},
        {"192.168.1.10", true, true, true},
        {"infinite", true, true, true},
        {"...", true, true, true},
        {".hidden", true, true, true},
        // A secret or free text keeps its leading "-" and its symbols.
        {"-Tokyo2024!", true, false, false},
        {"--help", true, false, false},
        {"-1", true, false, false},
        {"p@$$ w0rd!\"#%&'()*+,./:;<=>?[\\]^_`{|}~", true, true, false},
        // U+00A0 and U+3000 are spaces, not controls.
        {"nbsp\xc2\xa0ideo\xe3\x80\x80", true, true, true},
        {"a/b", true, true, false},
        {"../etc", true, true, false},
        {".", true, true, false},
        {"..", true, true, false},
        // C0, DEL and C1 (U+0080 to U+009F) would end a line of a file.
        {"a\nb", false, false, false},
        {"ok\r", false, false, false},
        {std::string("a\0b", 3), false, false, false},
        {"tab\there", false, false, false},
        {"\x1f", false, false, false},
        {"del\x7f", false, false, false},
        {"c1\xc2\x80", false, false, false},
        {"nel\xc2\x85", false, false, false},
        {"c1\xc2\x9f", false, false, false},
        {"-x\n", false, false, false},
    };
    // Every value goes through all three kinds and the control-character test, and the value
    // itself is streamed into any failure.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { sa::require_text_argument("user", c.value); }),
                  c.text_ok ? kPasses : text)
            << c.value;
        EXPECT_EQ(error_of([&] { sa::require_positional_argument("apn", c.value); }),
                  c.positional_ok ? kPasses : positional)
            << c.value;
        // A name is refused for every reason with one text, so "-x\n" and "a/b" get the same
        // message.
        EXPECT_EQ(error_of([&] { sa::require_name_argument("interface", c.value); }),
                  c.name_ok ? kPasses : name)
            << c.value;
        // has_control_character is true exactly where the text kind refuses, so control characters
        // are that kind's only ground for refusal.
        EXPECT_EQ(sa::has_control_character(c.value), !c.text_ok) << c.value;
    }
}

// The options are given without dashes. One or two dashes followed by a non-empty, case-sensitive
// prefix of an option's name are refused, while three dashes, a bare "-" or "--", an "=value"
// suffix or extra letters are not.
TEST(ScriptArgs, ToolOptionsAreRefusedInEveryFormTheToolReadsAndNothingElse) {
    auto check = [](std::string_view value) {
        return error_of([&] {
            // The message names both the tool and the matched option, written with "--".
            sa::require_no_tool_option("SSID", value, "nmcli", {"ask", "show-secrets"});
        });
    };
    // Names people give their networks, and words that are options only
    // somewhere else or not at all.
    for (std::string_view ok :
         {"-=HOME=-", "--Guest--", "",          "-",   "--",           "---a", "---ask", "-A",
          "--ASK",    "--asks",    "--ask=yes", "-aa", "-shows",       "-ss",  "--help", "-h",
          "--wait",   "-t",        "-ゲスト",   "ask", "show-secrets", "a -a"})
        EXPECT_EQ(check(ok), kPasses) << ok;
    // Every prefix of "ask", from one letter to the whole word, after one or two dashes.
    for (std::string_view ask : {"-a", "-as", "-ask", "--a", "--as", "--ask"})
        EXPECT_EQ(check(ask), "Invalid SSID: nmcli would read it as its option --ask") << ask;
    // The same for "show-secrets": "-s" up to the full name, including "--show-" with its trailing
    // dash.
    for (std::string_view show :
         {"-s", "-sh", "--show", "--show-", "-show-secret", "--show-secrets"})
        EXPECT_EQ(check(show), "Invalid SSID: nmcli would read it as its option --show-secrets")
            << show;
    // Control characters first, as for any value.
    for (std::string_view bad : {"home\n", "-a\r", "nel\xc2\x85"})
        EXPECT_EQ(check(bad), "Invalid SSID: it must not hold control characters") << bad;
}

// update_url_refusal gives nullopt for an accepted url and the positional message, named "url",
// otherwise. Spaces, brackets and non-ASCII text pass.
TEST(ScriptArgs, UpdateUrlIsPositional) {
    for (const char* ok : {"https://updates.example/image.swu", "http://[fe80::1]/a b.swu",
                           "https://例え.example/更新-1.swu", "file:///tmp/x-y.swu"})
        EXPECT_EQ(sa::update_url_refusal(ok), std::nullopt) << ok;
    // A leading "-" or a control character anywhere, even before the scheme, is refused.
    for (const char* bad : {"-o", "--help", "https://a.example/\n", "https://a.example/\xc2\x85x",
                            "\x7fhttps://a.example/"})
        EXPECT_EQ(sa::update_url_refusal(bad),
                  "Invalid url: it must not begin with \"-\" or hold control characters")
            << bad;
}

}  // namespace
}  // namespace script_args_test
