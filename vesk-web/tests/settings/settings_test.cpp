// The pure pieces of the settings area: the menu editor's form, the token
// save form, and the escape of token ids inside the page's script calls.
#include <gtest/gtest.h>

#include "common/config/config.h"
#include "common/restapi/json.h"
#include "error/error.h"
#include "settings/customize.h"
#include "settings/mod.h"
#include "settings/tokens.h"

namespace settings_test {
namespace {

using namespace vesk;
using common::restapi::FormFault;
using common::restapi::TokenPermission;

TEST(JsStringContent, OnlyPlainCharactersStay) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"0b1e-4c_Z9", "0b1e-4c_Z9"},
        {"a'b", "a\\u0027b"},
        {"\\\"<>&", "\\u005c\\u0022\\u003c\\u003e\\u0026"},
        {"x y\n", "x\\u0020y\\u000a"},
        {"é", "\\u00e9"},
        {"\xe2\x80\xa8", "\\u2028"},  // a line break to JavaScript
        {"😀", "\\ud83d\\ude00"},
        {"\xff", "\\u00ff"},  // not UTF-8: byte by byte
    };
    for (const auto& c : cases) EXPECT_EQ(settings::js_string_content(c.in), c.out) << c.in;
}

// Flattens each entry into href=text|description so a whole menu can be compared as a list of
// strings.
std::vector<std::string> texts(const std::vector<common::config::SideMenu>& menu) {
    std::vector<std::string> out;
    for (const auto& m : menu) out.push_back(m.href_path + "=" + m.text + "|" + m.description);
    return out;
}

TEST(MenuFromForm, DefaultsFillWhatTheFormLeavesOut) {
    auto defaults = common::config::default_side_menu();
    EXPECT_EQ(settings::menu_from_form({}), defaults);

    // Field names are t or d plus an entry index. The empty t5 hides the default ./nat entry,
    // shrinking 13 entries to 12, so the t+11 entry lands at position 10; the leading plus is
    // accepted as part of the index.
    auto menu = settings::menu_from_form(
        {{"t0", "Home"}, {"d0", "back home"}, {"t5", ""}, {"t+11", "Setup"}});
    ASSERT_EQ(menu.size(), 12u);
    EXPECT_EQ(texts(menu)[0], "./top=Home|back home");
    EXPECT_EQ(menu[4].href_path, "./dhcp");
    EXPECT_EQ(menu[5].href_path, "./vpn");  // ./nat hidden
    EXPECT_EQ(menu[10].text, "Setup");
    EXPECT_EQ(menu[10].icon_path, "../static/settings/images/icon_settings.png");
    // A description alone does not show an entry whose text is empty.
    EXPECT_EQ(settings::menu_from_form({{"t12", ""}, {"d12", "x"}}).size(), 12u);
}

// Valid indices run from 0 to 12. An index error appends the number parser's message to the field
// kind, and a minus sign counts as a bad digit. In the last case std::map orders dz before t and
// t0, so dz's error is the one reported.
TEST(MenuFromForm, BadFieldsAreRefused) {
    struct Case {
        std::map<std::string, std::string> form;
        std::string error;
    } cases[] = {
        {{{"x1", "a"}}, "Bad prefix."},
        {{{"", "a"}}, "Bad prefix."},
        {{{"t", "a"}}, "Bad text index.: cannot parse integer from empty string"},
        {{{"dx", "a"}}, "Bad description index.: invalid digit found in string"},
        {{{"t-1", "a"}}, "Bad text index.: invalid digit found in string"},
        {{{"t99999999999", "a"}}, "Bad text index.: number too large to fit in target type"},
        {{{"t13", "a"}}, "Bad text index.: no menu entry 13 (there are 13)"},
        {{{"d13", ""}}, "Bad description index.: no menu entry 13 (there are 13)"},
        // Fields are looked at in name order; the first bad one is reported.
        {{{"t0", "ok"}, {"dz", "a"}, {"t", "a"}},
         "Bad description index.: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        try {
            settings::menu_from_form(c.form);
            ADD_FAILURE() << c.error;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Rows follow the 13 default entries. Each row takes its text and description from the first
// current entry with the same href. Later duplicates and hrefs outside the defaults are dropped,
// and a row with no match has empty text beside its default.
TEST(MenuEditorRows, CurrentTextsByHref) {
    std::vector<common::config::SideMenu> current{
        {"./wlan", "Wireless", "", "air"},
        {"./wlan", "Second", "", "ignored"},
        {"./elsewhere", "Gone", "", ""},
    };
    auto rows = settings::menu_editor_rows(current);
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[2].text, "Wireless");
    EXPECT_EQ(rows[2].description, "air");
    EXPECT_EQ(rows[2].default_text, "WLAN設定");
    EXPECT_EQ(rows[0].text, "");
    EXPECT_EQ(rows[0].default_text, "トップページ");
}

// Pairs keep their order, so repeated permissions come out in the order they were sent. An unknown
// field such as x is ignored, and token_id may be absent.
TEST(TokenSaveForm, RepeatedPermissionsInOrder) {
    auto form = settings::parse_token_save_form(
        {{"permissions", "TimeView"}, {"x", "1"}, {"token_id", "a"}, {"permissions", "TimeAdmin"}});
    EXPECT_EQ(form.token_id, "a");
    EXPECT_EQ(form.permissions, (std::vector<TokenPermission>{TokenPermission::TimeView,
                                                              TokenPermission::TimeAdmin}));
    EXPECT_FALSE(settings::parse_token_save_form({{"permissions", "Admin"}}).token_id);

    struct Case {
        common::restapi::FormPairs pairs;
        std::string error;
    } cases[] = {
        {{{"token_id", "a"}}, "missing field `permissions`"},
        {{{"token_id", "a"}, {"token_id", "b"}, {"permissions", "Admin"}},
         "duplicate field `token_id`"},
        {{{"permissions", "root"}}, "unknown variant `root`"},
    };
    for (const auto& c : cases) {
        try {
            settings::parse_token_save_form(c.pairs);
            ADD_FAILURE() << c.error;
        } catch (const FormFault& e) {
            // Only the start of a FormFault message is checked, so anything after it is free to
            // vary.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
}

}  // namespace
}  // namespace settings_test
