/*
 * Holds the customisation defaults, its JSON form, its start-up read and the accessors of the live
 * value. load_customize reads customize.json on a blocking thread and parses it with
 * parse_customize. It falls back to customize_default on any read or parse failure, and warns
 * unless the file is simply absent. The live value is an immutable shared_ptr that is swapped
 * whole under mutex_, so a reader holding an older pointer keeps a consistent value while
 * customize_set or a save replaces it.
 */
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/config/load_parts.h"
#include "common/json_record.h"
#include "web/blocking.h"

namespace vesk::common::config {

namespace {

constexpr const char* kCustomizeTarget = "vesk_web::common::config::customize";

namespace jr = json_record;

// All four members are required. Unknown keys are skipped, so extra members in a menu entry do not
// reject the file.
SideMenu read_side_menu(const jr::Value& v) {
    SideMenu m;
    jr::read_record(
        v, "SideMenu",
        {{"href_path", true, [&](const jr::Value& x) { m.href_path = jr::read_string(x); }},
         {"text", true, [&](const jr::Value& x) { m.text = jr::read_string(x); }},
         {"icon_path", true, [&](const jr::Value& x) { m.icon_path = jr::read_string(x); }},
         {"description", true, [&](const jr::Value& x) { m.description = jr::read_string(x); }}},
        jr::UnknownKeys::Ignore);
    return m;
}

}  // namespace

Customize customize_default() {
    return Customize{"VESK Web", default_side_menu(), "default_color"};
}

std::vector<SideMenu> default_side_menu() {
    return {
        {"./top", "トップページ", "", "トップページへ戻ります。"},
        {"./wwan", "WWAN設定", "../static/wwan/images/icon_wwan.png",
         "WWAN通信で接続するための設定が行えます。"},
        {"./wlan", "WLAN設定", "../static/wlan/images/icon_wlan.png",
         "WLANで接続するための設定が行えます。"},
        {"./connection", "各接続設定", "../static/connection/images/icon_connection.png",
         "LAN等で接続するための設定が行えます。"},
        {"./dhcp", "DHCPサーバー設定", "../static/dhcp/images/icon_dhcp.png",
         "DHCPサーバーの設定が行えます。"},
        {"./nat", "NAT設定", "../static/nat/images/icon_nat.png", "NATの設定が行えます。"},
        {"./vpn", "VPN設定", "../static/vpn/images/icon_vpn.png", "VPNの設定が行えます。"},
        {"./container", "コンテナ管理", "../static/container/images/icon_container.png",
         "コンテナの管理が行なえます。"},
        {"./swu", "SWUインストール", "../static/swu/images/icon_swu.png",
         "SWUファイルをインストールすることができます。"},
        {"./time", "時刻設定", "../static/time_settings/images/icon_time.png",
         "時刻の設定が行えます。"},
        {"./status", "状態一覧", "../static/status/images/icon_status.png",
         "現在の状態の確認が行えます。"},
        {"./settings", "設定管理", "../static/settings/images/icon_settings.png",
         "Rest API のトークンの管理が行えます。"},
        {"./logout", "ログアウト", "", "セッションを終了します。"},
    };
}

// ordered_json keeps members in insertion order: header_title, side_menu, color, and in each entry
// href_path, text, icon_path, description. An empty menu is written as [].
std::string serialize_customize(const Customize& c) {
    nlohmann::ordered_json menu = nlohmann::ordered_json::array();
    for (const auto& m : c.side_menu) {
        menu.push_back({{"href_path", m.href_path},
                        {"text", m.text},
                        {"icon_path", m.icon_path},
                        {"description", m.description}});
    }
    nlohmann::ordered_json doc = {
        {"header_title", c.header_title}, {"side_menu", std::move(menu)}, {"color", c.color}};
    std::string out;
    out.reserve(128);
    // An indent of -1 gives compact output with no added spaces. The replace handler substitutes
    // invalid UTF-8 in a string instead of throwing.
    out = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return out;
}

// Throws on malformed JSON, on a missing member or on a wrong type. Every member is required, both
// at the top level and in each menu entry.
Customize parse_customize(std::string_view text) {
    auto v = jr::parse(text);
    Customize c;
    jr::read_record(
        v, "Customize",
        {{"header_title", true, [&](const jr::Value& x) { c.header_title = jr::read_string(x); }},
         {"side_menu", true,
          [&](const jr::Value& x) { c.side_menu = jr::read_array(x, read_side_menu); }},
         {"color", true, [&](const jr::Value& x) { c.color = jr::read_string(x); }}},
        jr::UnknownKeys::Ignore);
    return c;
}

boost::asio::awaitable<Customize> load_customize() {
    std::string text;
    try {
        auto read = [] { return read_utf8_file(kCustomizePath); };
        text = co_await web::run_blocking(read);
    } catch (const ReadError& e) {
        // A missing file falls back silently. Any other read error, including invalid UTF-8 (code
        // 0), is logged before the default is used.
        if (e.code != ENOENT)
            logger(kCustomizeTarget)->warn("read customize.json failed: {}", e.what());
        co_return customize_default();
    }
    // A parse failure also yields the default, after a warning with the escaped error text.
    try {
        co_return parse_customize(text);
    } catch (const std::exception& e) {
        // The parser quotes the bytes it stopped at.
        logger(kCustomizeTarget)->warn("parse customize.json failed: {}", log_escape(e.what()));
    }
    co_return customize_default();
}

// The first value is wrapped as const, the same way later replacements are.
CustomizeConfig::CustomizeConfig(Customize initial)
    : current_(std::make_shared<const Customize>(std::move(initial))) {}

std::shared_ptr<const Customize> CustomizeConfig::customize_get() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// Copies under the lock, so the caller's value cannot change if a later set or save replaces the
// live pointer.
Customize CustomizeConfig::customize_clone() const {
    std::lock_guard lock(mutex_);
    return *current_;
}

void CustomizeConfig::customize_set(Customize value) {
    // Allocates before taking the lock, so the critical section is only the pointer swap.
    auto next = std::make_shared<const Customize>(std::move(value));
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
}

}  // namespace vesk::common::config
