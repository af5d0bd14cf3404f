/*
 * Tests the config layer: refusals and accepted forms when parsing the customize file, the
 * serialize round trip, the default side menu, watch-list URL filtering, atomic writes and UTF-8
 * reads. TempDir gives each file test a fresh directory that is removed with its contents on
 * destruction.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/config/load_parts.h"
#include "common/json_record.h"

namespace config_test {
namespace {

using namespace vesk::common::config;

// Returns the exception text, or "ok" when parsing succeeds.
std::string parse_failure(std::string_view text) {
    try {
        parse_customize(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

TEST(CustomizeFile, ReaderRefusals) {
    struct Case {
        std::string text;
        std::string starts_with;
    };
    // Covers both the object and the array form, and every refusal message must carry a " at line
    // " position.
    const Case cases[] = {
        {R"({"header_title":"T","side_menu":[]})", "missing field `color` at line 1"},
        {R"({"side_menu":[],"color":"c"})", "missing field `header_title`"},
        {R"({"color":"c"})", "missing field `header_title`"},
        {R"({"header_title":"T","header_title":"U","side_menu":[],"color":"c"})",
         "duplicate field `header_title`"},
        {R"({"header_title":"T","side_menu":[{"href_path":"./wlan","text":"W","description":"d"}],"color":"c"})",
         "missing field `icon_path`"},
        {R"({"header_title":"T","side_menu":[[ "./wlan","W",""]],"color":"c"})",
         "invalid length 3, expected struct SideMenu with 4 elements"},
        {R"(["T",[]])", "invalid length 2, expected struct Customize with 3 elements"},
        {R"(42)", "invalid type: integer `42`, expected struct Customize"},
        {R"({"header_title":"T","side_menu":[7],"color":"c"})",
         "invalid type: integer `7`, expected struct SideMenu"},
        {R"({"header_title":"T","side_menu":{},"color":"c"})",
         "invalid type: map, expected a sequence"},
        {R"({"header_title":1,"side_menu":[],"color":"c"})", "invalid type: integer `1`"},
        {"{\"header_title\":\"T\",\"side_menu\":[],\"color\":\"c\"} {}", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto msg = parse_failure(c.text);
        EXPECT_TRUE(msg.starts_with(c.starts_with)) << c.text << " -> " << msg;
        EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
    }
}

TEST(CustomizeFile, AcceptedFormsAndRoundTrip) {
    // Accepts leading white space, a trailing newline, unknown members at the top level and inside
    // entries, and menu entries given either as arrays or as objects.
    auto c = parse_customize(
        " {\"extra\":{\"any\":[1,null]},\"header_title\":\"Gate \\\"1\\\"\",\"side_menu\":"
        "[[\"./wlan\",\"\",\"\",\"d\"],{\"href_path\":\"./vpn\",\"text\":\"VPN\",\"icon_path\":"
        "\"i\",\"description\":\"x\",\"more\":true}],\"color\":\"blue\"}\n");
    EXPECT_EQ(c.header_title, "Gate \"1\"");
    ASSERT_EQ(c.side_menu.size(), 2u);
    EXPECT_EQ(c.side_menu[0], (SideMenu{"./wlan", "", "", "d"}));
    EXPECT_EQ(c.side_menu[1], (SideMenu{"./vpn", "VPN", "i", "x"}));
    EXPECT_EQ(c.color, "blue");

    // The written form: compact, members in order, extra members dropped.
    EXPECT_EQ(
        serialize_customize(c),
        R"({"header_title":"Gate \"1\"","side_menu":[{"href_path":"./wlan","text":"","icon_path":"","description":"d"},{"href_path":"./vpn","text":"VPN","icon_path":"i","description":"x"}],"color":"blue"})");
    // Parsing the written form gives back an equal value.
    EXPECT_EQ(parse_customize(serialize_customize(c)), c);

    auto array_form = parse_customize(R"(["T",[],"default_color"])");
    EXPECT_EQ(array_form, (Customize{"T", {}, "default_color"}));

    auto d = customize_default();
    EXPECT_EQ(parse_customize(serialize_customize(d)), d);
    // Japanese text is written as UTF-8, not escaped.
    EXPECT_NE(serialize_customize(d).find("トップページ"), std::string::npos);
}

TEST(CustomizeDefault, ThirteenEntriesInOrder) {
    auto d = customize_default();
    EXPECT_EQ(d.header_title, "VESK Web");
    EXPECT_EQ(d.color, "default_color");
    std::vector<std::string> hrefs;
    for (const auto& m : d.side_menu) hrefs.push_back(m.href_path);
    EXPECT_EQ(hrefs, (std::vector<std::string>{"./top", "./wwan", "./wlan", "./connection",
                                               "./dhcp", "./nat", "./vpn", "./container", "./swu",
                                               "./time", "./status", "./settings", "./logout"}));
    // Index 9 is ./time and index 2 is ./wlan in the list above.
    EXPECT_EQ(d.side_menu[9].icon_path, "../static/time_settings/images/icon_time.png");
    EXPECT_EQ(d.side_menu[2].text, "WLAN設定");
}

TEST(WatchList, KeepsTrimmedHttpLinesOnly) {
    // Keeps only trimmed lines that begin with lowercase "http", so a bare "http" stays. Comment
    // lines, blank lines, ftp and uppercase schemes are dropped, and a trailing "\r" is trimmed.
    EXPECT_EQ(parse_watch_urls("  https://a.example/u.swu \t\n# http://c\n\nftp://x\nhttp://b\r\n"
                               "HTTP://upper\nhttp"),
              (std::vector<std::string>{"https://a.example/u.swu", "http://b", "http"}));
    EXPECT_TRUE(parse_watch_urls("").empty());
    // Unicode white space (ideographic space, no-break space) is trimmed too.
    EXPECT_EQ(parse_watch_urls("\u3000http://c\u00a0\n\u00a0\u3000\nx\u3000http://no"),
              (std::vector<std::string>{"http://c"}));
}

class TempDir {
public:
    // mkdtemp replaces the XXXXXX part of the template to make a unique directory.
    TempDir() {
        char tmpl[] = "/tmp/vesk-config-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

TEST(ConfigFiles, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    auto path = dir.file("customize.json");
    write_file_atomically(path, "old content that is longer");
    // A shorter second write must leave no tail of the longer first content.
    write_file_atomically(path, "new");
    EXPECT_EQ(read_utf8_file(path.c_str()), "new");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A write that cannot happen leaves the old file as it was.
    EXPECT_THROW(write_file_atomically(dir.file("missing/customize.json"), "x"), vesk::Error);
    EXPECT_EQ(read_utf8_file(path.c_str()), "new");
}

TEST(ConfigFiles, ReadErrorsCarryTheOsErrorOrTheUtf8Fault) {
    TempDir dir;
    struct Case {
        std::string path;
        std::string content;  // written first unless empty
        int code;
        std::string message;
    };
    // A missing file reports errno ENOENT with the OS text. Invalid UTF-8, such as a Latin-1 byte
    // or an encoded surrogate, reports code 0.
    const Case cases[] = {
        {dir.file("absent"), "", ENOENT, "No such file or directory (os error 2)"},
        {dir.file("latin1"), "caf\xe9\n", 0, "stream did not contain valid UTF-8"},
        {dir.file("surrogate"), "\xed\xa0\x80", 0, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        // Cases with empty content are never written, so the "absent" path stays missing.
        if (!c.content.empty()) write_file_atomically(c.path, c.content);
        try {
            read_utf8_file(c.path.c_str());
            ADD_FAILURE() << c.path;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    write_file_atomically(dir.file("ok"), "日本語\n");
    EXPECT_EQ(read_utf8_file(dir.file("ok").c_str()), "日本語\n");
}

}  // namespace
}  // namespace config_test
