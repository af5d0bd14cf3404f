/*
 * Keeps the one process-wide configuration. store publishes a heap copy once, under a mutex,
 * through an atomic pointer, and get reads that pointer from any thread. The release store paired
 * with the acquire load makes every field written before publishing visible to readers. Reading
 * before a store, or storing twice, ends the process through fatal, and the second-store message
 * carries the debug text of the rejected value.
 */
#include "common/config/config.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vesk::common::config {

namespace {

// Serialises stores, so two racing calls cannot both see a null pointer and both publish.
std::mutex g_store_mutex;
// Null until store runs; once set it is never replaced or freed.
std::atomic<const ConfigInner*> g_config{nullptr};

// _Exit ends the process with status 101 and skips atexit handlers and static destructors.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Only quotes and backslashes get a backslash before them: say "hi" becomes "say \"hi\"".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string debug_text(const Customize& c) {
    std::string menu;
    for (const auto& m : c.side_menu) {
        if (!menu.empty()) menu += ", ";
        menu += fmt::format(
            "SideMenu {{ href_path: {}, text: {}, icon_path: {}, description: {} }}",
            quoted(m.href_path), quoted(m.text), quoted(m.icon_path), quoted(m.description));
    }
    return fmt::format("Customize {{ header_title: {}, side_menu: [{}], color: {} }}",
                       quoted(c.header_title), menu, quoted(c.color));
}

}  // namespace

// The customisation is read through customize_get, so the message shows the live value at the time
// of the call, or None when the pointer is empty.
std::string debug_text(const ConfigInner& c) {
    std::string urls;
    for (const auto& u : c.swu.watch_urls) {
        if (!urls.empty()) urls += ", ";
        urls += quoted(u);
    }
    return fmt::format(
        "Config {{ inner: ConfigInner {{ hardware: HardwareConfig {{ has_wwan: {} }}, swu: "
        "SwuConfig {{ initial_setup_installed: {}, watch_urls: [{}] }}, customize: "
        "CustomizeConfig {{ customize: Mutex {{ data: {} }} }} }} }}",
        c.hardware.has_wwan, c.swu.initial_setup_installed, urls,
        c.customize ? debug_text(*c.customize->customize_get()) : std::string("None"));
}

const ConfigInner& get() {
    const ConfigInner* c = g_config.load(std::memory_order_acquire);
    if (!c) fatal("Config is not initialized");
    return *c;
}

void store(ConfigInner inner) {
    std::lock_guard lock(g_store_mutex);
    // The check runs under the lock.
    if (g_config.load(std::memory_order_acquire))
        fatal("Load should only be called once: " + debug_text(inner));
    // Lives for the whole process, like every start-up value.
    g_config.store(new ConfigInner(std::move(inner)), std::memory_order_release);
}

}  // namespace vesk::common::config
