/*
 * Checks HTML escaping, template lookup, and the frame drawn around each rendered page.
 * render_frame wraps the given content in a fixed document that holds the title, the header text
 * and one link for each visible menu entry. render_page fills that frame from the live
 * customisation, which test::customize must store first, and turns a template failure into a
 * plain-text 500 response.
 */
#include "templates/page_frame.h"

#include <gtest/gtest.h>

#include <regex>

#include "../test_support.h"
#include "error/error.h"
#include "templates/templates.h"

namespace page_frame_test {
namespace {

using namespace vesk;
using common::config::SideMenu;

// Only <, >, &, " and ' are replaced; non-ASCII text, '/', '=' and '`' pass through unchanged.
TEST(Templates, EscapesTheFiveCharactersOnly) {
    EXPECT_EQ(templates::html_escape("<a href=\"x\">Tom & Jerry's</a> 日本/=`"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#x27;s&lt;/a&gt; 日本/=`");
}

TEST(Templates, UnknownTemplateIsAnError) {
    EXPECT_THROW(templates::render("no_such_page", nlohmann::ordered_json::object()), Error);
}

TEST(PageFrame, MenuEntriesTitleAndContent) {
    page_frame::FrameTexts frame{"T<1>",
                                 "Head & \"Co\"",
                                 {{"./top", "Top", "", "back"},
                                  {"./wlan", "", "icon.png", "hidden entry"},
                                  {"./vpn", "V'P'N", "", "d<b>"}}};
    // The content argument is inserted raw, while the title, header, menu texts and descriptions
    // are escaped. The entry with empty text is left out entirely, even though it has an icon and
    // a description.
    auto html = page_frame::render_frame(frame, "<div class=\"contents\">raw</div>");
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"ja\">"));
    EXPECT_NE(html.find("<title>T&lt;1&gt;</title>"), std::string::npos);
    EXPECT_NE(html.find("<p>Head &amp; &quot;Co&quot;</p>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"./top\" title=\"back\"><li>Top</li></a>\n"
                        "<a href=\"./vpn\" title=\"d&lt;b&gt;\"><li>V&#x27;P&#x27;N</li></a>"),
              std::string::npos);
    EXPECT_EQ(html.find("hidden entry"), std::string::npos);
    EXPECT_NE(html.find("<p>Version: 1.7.0</p>\n</nav>\n<div class=\"contents\">raw</div>"),
              std::string::npos);
    EXPECT_NE(html.find("<div name=\"nwstats\"></div>"), std::string::npos);
    EXPECT_NE(html.find("<div id=\"loading\" class=\"loading\"><div class=\"loader\"></div>"
                        "<p>Setting...</p></div>"),
              std::string::npos);
    EXPECT_TRUE(html.ends_with(
        "<script type=\"text/javascript\" src=\"../static/common/js/main.js\"></script>\n"
        "</body>\n</html>\n"));

    // With no entries the list is still emitted, just empty, before the version line.
    auto empty = page_frame::render_frame({"t", "h", {}}, "C");
    EXPECT_TRUE(std::regex_search(empty, std::regex("<ul>\\s*</ul>\\s*<p>Version: 1.7.0</p>")));
}

TEST(PageFrame, RenderPageUsesLiveCustomisationAndReportsFailures) {
    // Stores the default customisation once for the process so render_page has a configuration to
    // read.
    test::customize();
    auto ok = page_frame::render_page("エラー", "error", {{"message", "m"}});
    EXPECT_EQ(ok.status, boost::beast::http::status::ok);
    EXPECT_NE(ok.body.find("<p>VESK Web</p>"), std::string::npos);
    EXPECT_NE(ok.body.find("title=\"WLANで接続するための設定が行えます。\"><li>WLAN設定</li>"),
              std::string::npos);

    auto bad = page_frame::render_page("x", "no_such_page", nlohmann::ordered_json::object());
    EXPECT_EQ(bad.status, boost::beast::http::status::internal_server_error);
    EXPECT_EQ(bad.headers[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(bad.body.starts_with("Failed to render template. Error: "));
}

}  // namespace
}  // namespace page_frame_test
