// The configuration loaded once at start-up: hardware facts, software-update
// settings and the live user-interface customisation. Read-only afterwards,
// except the customisation, which save_customize replaces as a whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common::config {

inline constexpr const char* kCustomizePath = "/etc/korvane/vesk_web/customize.json";
inline constexpr const char* kWatchPath = "/etc/swupdate.watch";

struct SideMenu {
    std::string href_path;
    std::string text;  // empty: hidden, and the module is closed
    std::string icon_path;
    std::string description;
    bool operator==(const SideMenu&) const = default;
};

struct Customize {
    std::string header_title;
    std::vector<SideMenu> side_menu;
    std::string color;
    bool operator==(const Customize&) const = default;
};

struct HardwareConfig {
    bool has_wwan = false;
};

struct SwuConfig {
    bool initial_setup_installed = true;
    std::vector<std::string> watch_urls;
};

class CustomizeConfig {
public:
    explicit CustomizeConfig(Customize initial);

    // The current value; a later save does not change what it points to.
    std::shared_ptr<const Customize> customize_get() const;
    Customize customize_clone() const;
    // Writes customize.json (through a temporary file renamed into place),
    // runs persist_customize.sh, then makes the value live. Throws on failure,
    // leaving the live value as it was. Saves run one at a time.
    boost::asio::awaitable<void> save_customize(Customize value);
    // Makes `value` live without writing the file, for a caller whose helper
    // script has already written it.
    void customize_set(Customize value);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Customize> current_;
};

struct ConfigInner {
    HardwareConfig hardware;
    SwuConfig swu;
    std::shared_ptr<CustomizeConfig> customize;
};

// The loaded configuration; reading it before load() ends the process with
// "Config is not initialized".
const ConfigInner& get();

// Start-up: builds every part with its fallbacks (WARN lines) and stores the
// result; a second call ends the process with "Load should only be called once".
boost::asio::awaitable<void> load();
// Stores an already built value (the last step of load()).
void store(ConfigInner inner);

Customize customize_default();
std::vector<SideMenu> default_side_menu();

// customize.json as save_customize writes it: compact, members in order.
std::string serialize_customize(const Customize& c);
// customize.json by the reader rules; throws json_record errors.
Customize parse_customize(std::string_view text);
// URLs of the watch list text: trimmed lines that begin with "http".
std::vector<std::string> parse_watch_urls(std::string_view text);

// Debug text forms, for the fatal message of a second load.
std::string debug_text(const ConfigInner& c);

}  // namespace vesk::common::config
