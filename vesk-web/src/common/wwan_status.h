// The cellular link as the status page and the network status bar show it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/interfaces.h"

namespace vesk::common::wwan_status {

struct WwanStatus {
    // get_wwan_info of "gsm-ttyCommModem": apn, user_name, mccmnc, auth, imsi,
    // signalq ("--" when empty).
    interfaces::TextMap info;
    // get_address of "ttyCommModem" and the cellular interface ("--" when
    // there is none): current_ip_addr, ..., interface.
    interfaces::TextMap address;
};

// Throws the first failing read's error ("Could not get wwan info.",
// "Could not get current address.", "Invalid IP Address.").
boost::asio::awaitable<WwanStatus> get_wwan_status();

}  // namespace vesk::common::wwan_status
