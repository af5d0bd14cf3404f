/*
 * Builds the config parts in order, each with its own fallback, then publishes the whole value
 * once through store.
 */
#include "common/config/load_parts.h"

namespace vesk::common::config {

boost::asio::awaitable<void> load() {
    ConfigInner inner;
    inner.hardware.has_wwan = detect_wwan();
    inner.swu.initial_setup_installed = co_await check_initial_setup();
    inner.swu.watch_urls = co_await load_watch_urls();
    inner.customize = std::make_shared<CustomizeConfig>(co_await load_customize());
    store(std::move(inner));
}

}  // namespace vesk::common::config
