// The status bar's pure pieces: the signal level, the WLAN text and the
// fragment's exact bytes.
#include <gtest/gtest.h>

#include "nwstatbar/mod.h"

namespace fragment_test {
namespace {

using namespace vesk::nwstatbar;
using vesk::common::wlan_state::WlanState;

// Values 0–39, 40–59, 60–79 and 80–100 give levels 0 to 3, and a leading + or -0 still reads as a
// number. Anything above 100, any other negative, empty or non-numeric text, or a space on either
// side gives -1, so "59" gives 1.
TEST(Nwstatbar, SignalLevel) {
    struct Case {
        std::string signalq;
        int level;
    } cases[] = {
        {"0", 0},    {"39", 0},   {"40", 1},   {"59", 1},    {"60", 2},   {"79", 2},
        {"80", 3},   {"100", 3},  {"+80", 3},  {"-0", 0},    {"101", -1}, {"127", -1},
        {"128", -1}, {"200", -1}, {"-5", -1},  {"-128", -1}, {"abc", -1}, {"--", -1},
        {"", -1},    {"+", -1},   {" 50", -1}, {"50 ", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(signal_level(c.signalq), c.level) << c.signalq;
}

TEST(Nwstatbar, WlanValue) {
    WlanState s;
    EXPECT_EQ(wlan_value(s), "接続なし");
    // An active connection alone switches the text to STA mode; once an AP ssid is set, the AP
    // text wins even with the connection still active, showing '?' until a band is set.
    s.active.emplace();
    EXPECT_EQ(wlan_value(s), "STAモード");
    s.ap.ssid = "ap";
    EXPECT_EQ(wlan_value(s), "APモード/?");
    s.ap.band = "5GHz";
    EXPECT_EQ(wlan_value(s), "APモード/5GHz");
    // The bridge alone does not make the access point known.
    WlanState bridge_only;
    bridge_only.ap.bridge = "vesk_web_br_ap";
    EXPECT_EQ(wlan_value(bridge_only), "接続なし");
}

TEST(Nwstatbar, EntriesKeepOrderAndRenderExactly) {
    StatusEntries e;
    // GCC 12 false positive at -O3: bounds past any object in the inlined assignment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    nwstatbar_add_entry(e, "WWAN", "接続中")["signal_quality"] = "2";
#pragma GCC diagnostic pop
    nwstatbar_add_entry(e, "WLAN", "");
    nwstatbar_add_entry(e, "LAN", "eth0 up / eth1 down");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].at("value"), "");
    // The entry that nwstatbar_add_entry returns can take extra keys: a signal_quality of 2 adds
    // the signalq_2 image, while -1 adds none. Each value is HTML-escaped and the entries keep the
    // order they were added in.
    EXPECT_EQ(render_entries(e),
              "\n<div><span>WWAN</span>接続中\n"
              "<img src=\"static/nwstatbar/images/signalq_2.png\"/></div>\n\n"
              "\n<div><span>WLAN</span>\n</div>\n\n"
              "\n<div><span>LAN</span>eth0 up / eth1 down\n</div>\n\n");

    StatusEntries unknown;
    nwstatbar_add_entry(unknown, "WWAN", "接続なし")["signal_quality"] = "-1";
    nwstatbar_add_entry(unknown, "LAN", "<b>&");
    EXPECT_EQ(render_entries(unknown),
              "\n<div><span>WWAN</span>接続なし\n</div>\n\n"
              "\n<div><span>LAN</span>&lt;b&gt;&amp;\n</div>\n\n");
}

}  // namespace
}  // namespace fragment_test
