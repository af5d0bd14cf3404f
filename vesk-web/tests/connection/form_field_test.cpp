// Rows of the connection edit form and where a saved form may send the browser.
#include <gtest/gtest.h>

#include "connection/mod.h"

namespace form_field_test {
namespace {

using vesk::connection::local_return_url;
using vesk::connection::property_table;
using vesk::connection::PropertyField;
using vesk::connection::render_form_field;

// Each fragment starts with a newline and four spaces, then a label showing the text with the
// property in parentheses, or the property alone. A class goes on the label and after
// optional_input on the control. A pattern appears only on text inputs: the select case sets one
// and renders none.
TEST(RenderFormField, Fragments) {
    struct Case {
        PropertyField field;
        std::string value;
        std::string html;
    } cases[] = {
        // Plain text input; an empty label shows the property name.
        {{{}, "connection.id", "接続名", {}, {}, {}},
         "lan",
         "\n    <label for=\"connection.id\">接続名 (connection.id)</label>"
         "<input type=\"text\" id=\"connection.id\" name=\"connection.id\" value=\"lan\" "
         "class=\"optional_input\" />"},
        {{{}, "802-3-ethernet.mtu", "", "prop_details hiddenfield", {}, {}},
         "auto",
         "\n    <label class=\"prop_details hiddenfield\" for=\"802-3-ethernet.mtu\">"
         "802-3-ethernet.mtu</label><input type=\"text\" id=\"802-3-ethernet.mtu\" "
         "name=\"802-3-ethernet.mtu\" value=\"auto\" class=\"optional_input prop_details "
         "hiddenfield\" />"},
        // Options: the current value as the hidden selected entry.
        {{{"auto", "manual"}, "ipv4.method", "IPv4 取得モード", "toggle_ipv4_manual", "x", {}},
         "manual",
         "\n    <label class=\"toggle_ipv4_manual\" for=\"ipv4.method\">IPv4 取得モード "
         "(ipv4.method)</label><select id=\"ipv4.method\" name=\"ipv4.method\" "
         "class=\"optional_input toggle_ipv4_manual\"><option value=\"\" selected disabled "
         "hidden>manual</option><option value=\"auto\">auto</option><option "
         "value=\"manual\">manual</option></select>"},
        // Tooltip: wrapped in the class division and a flex division.
        {{{}, "ipv4.gateway", "GW", "ipv4_manual", "\\d+", "e.g. 1.1.1.1"},
         "10.0.0.1",
         "\n    <label class=\"ipv4_manual\" for=\"ipv4.gateway\">GW (ipv4.gateway)</label>"
         "<div class=\"ipv4_manual\"><div class=\"flex\"><input type=\"text\" "
         "id=\"ipv4.gateway\" name=\"ipv4.gateway\" value=\"10.0.0.1\" class=\"optional_input "
         "ipv4_manual\" pattern=\"\\d+\" /><span class=\"tooltip ipv4_manual\" "
         "data-tooltip=\"e.g. 1.1.1.1\">?</span></div></div>"},
        // Tooltip without a class: only the flex division.
        {{{}, "p", "", {}, {}, "t"},
         "",
         "\n    <label for=\"p\">p</label><div class=\"flex\"><input type=\"text\" id=\"p\" "
         "name=\"p\" value=\"\" class=\"optional_input\" /><span class=\"tooltip\" "
         "data-tooltip=\"t\">?</span></div>"},
        // Every inserted value is escaped.
        {{{"<a>"}, "x\"y", "'l'", {}, {}, {}},
         "\"><script>&",
         "\n    <label for=\"x&quot;y\">&#x27;l&#x27; (x&quot;y)</label><select "
         "id=\"x&quot;y\" name=\"x&quot;y\" class=\"optional_input\"><option value=\"\" "
         "selected disabled hidden>&quot;&gt;&lt;script&gt;&amp;</option><option "
         "value=\"&lt;a&gt;\">&lt;a&gt;</option></select>"},
    };
    // The field and value go in unchanged. The expected HTML shows the escaping in the last case.
    for (const auto& c : cases) EXPECT_EQ(render_form_field(c.field, c.value), c.html);
}

// The first argument sets the IPv4 manual rows' class and the second the IPv6 ones. A method that
// is not exactly "manual", so also "Manual" or none, puts "hiddenfield" before the class. The
// method rows themselves keep their toggle class either way.
TEST(PropertyTable, ManualRowsFollowTheirOwnMethod) {
    auto classes = [](const std::vector<PropertyField>& table) {
        std::map<std::string, std::string> out;
        for (const auto& f : table)
            if (f.class_) out[f.property] = *f.class_;
        return out;
    };
    auto t = classes(property_table("manual", std::nullopt));
    EXPECT_EQ(t["ipv4.addresses"], "ipv4_manual");
    EXPECT_EQ(t["ipv4.routes"], "ipv4_manual");
    EXPECT_EQ(t["ipv6.dns"], "hiddenfield ipv6_manual");
    t = classes(property_table("Manual", "manual"));
    EXPECT_EQ(t["ipv4.gateway"], "hiddenfield ipv4_manual");
    EXPECT_EQ(t["ipv6.gateway"], "ipv6_manual");
    EXPECT_EQ(t["ipv6.method"], "toggle_ipv6_manual");

    // With no methods the table still has all 20 rows, from connection.id to
    // connection.autoconnect.
    auto table = property_table(std::nullopt, std::nullopt);
    ASSERT_EQ(table.size(), 20u);
    EXPECT_EQ(table.front().property, "connection.id");
    EXPECT_EQ(table.back().property, "connection.autoconnect");
    EXPECT_EQ(
        table[8].pattern,
        R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/\d{1,2}([ ,]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/\d{1,2})*)");
    // Row 17 accepts a comma-separated list of entries. Each is hex digits and colons with an
    // optional "/n" prefix, followed by optional space-separated parts.
    EXPECT_EQ(table[17].pattern,
              R"([0-9a-fA-F:]*(/\d{1,3})?( [0-9a-fA-F:]*)?( \d+)?( [^ =]*=[^ =]*)?)"
              R"((,[0-9a-fA-F:]*(/\d{1,3})?( [0-9a-fA-F:]*)?( \d+)?( [^ =]*=[^ =]*)?)*)");
    // Rows 11 and 17 show the same tooltip text.
    EXPECT_EQ(table[11].tooltip, table[17].tooltip);
}

// A value is kept only if it starts with one "/" not followed by "/" or "\", and holds no control
// characters such as CR, LF or tab. Anything else, including an empty string, becomes
// "/connection".
TEST(LocalReturnUrl, OnlyPathsOnThisServer) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/wlan", "/wlan"},
        {"/connection?x=1", "/connection?x=1"},
        {"//evil.example/", "/connection"},
        {"/\\evil.example", "/connection"},
        {"https://evil.example/", "/connection"},
        {"javascript:alert(1)", "/connection"},
        {"wlan", "/connection"},
        {"", "/connection"},
        {"/a\r\nSet-Cookie: x", "/connection"},
        {"/a\tb", "/connection"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_return_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace form_field_test
