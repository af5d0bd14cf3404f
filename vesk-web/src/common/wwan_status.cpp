#include "common/wwan_status.h"

namespace vesk::common::wwan_status {

boost::asio::awaitable<WwanStatus> get_wwan_status() {
    WwanStatus out;
    out.info = co_await interfaces::get_wwan_info("gsm-ttyCommModem");
    // Without a modem interface the address script is still asked, with "--".
    std::string interface = interfaces::wwan_interface().value_or("--");
    out.address = co_await interfaces::get_address("ttyCommModem", std::move(interface));
    co_return out;
}

}  // namespace vesk::common::wwan_status
