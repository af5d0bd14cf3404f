// The VPN page, its forms, and the progress socket of a set-up started from
// the page.
#pragma once

#include <memory>

#include "web/http.h"

namespace vesk::vpn {

// Creates the empty slot of the page's progress socket; done once while the
// routes are assembled.
void init_vpn_ws();
// The connection just upgraded on GET /vpn_ws goes into the slot; the one
// held there before, which no set-up took, is dropped.
web::Task<void> vpn_ws_session(std::shared_ptr<web::WebSocket> ws);
// Takes the socket out of the slot (null when there is none).
std::shared_ptr<web::WebSocket> take_vpn_ws();

web::Task<web::Response> get_vpn(web::Request& req);
web::Task<web::Response> get_vpn_ws(web::Request& req);
web::Task<web::Response> post_vpn_setup(web::Request& req);
web::Task<web::Response> post_vpn_delete(web::Request& req);
web::Task<web::Response> post_vpn_connect(web::Request& req);
web::Task<web::Response> post_vpn_disconnect(web::Request& req);

}  // namespace vesk::vpn
