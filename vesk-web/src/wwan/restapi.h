// REST routes of the cellular modem and its SMS messages.
#pragma once

#include "web/http.h"

namespace vesk::wwan::restapi {

// Creates the cellular connection and answers {"uuid": ...}; needs NetworkAdmin.
web::Task<web::Response> post_api_wwan(web::Request& req);
web::Task<web::Response> delete_api_wwan(web::Request& req);
web::Task<web::Response> get_api_wwan_imei(web::Request& req);
web::Task<web::Response> get_api_wwan_phone_numbers(web::Request& req);
web::Task<web::Response> get_api_wwan_signal_quality(web::Request& req);
// Answers {"message_ids": [...]} built from the modem's SMS paths.
web::Task<web::Response> get_api_wwan_sms(web::Request& req);
web::Task<web::Response> post_api_wwan_sms(web::Request& req);
web::Task<web::Response> delete_api_wwan_sms(web::Request& req);
// Answers the single message named by the :message_id route parameter.
web::Task<web::Response> get_api_wwan_sms_message(web::Request& req);
web::Task<web::Response> delete_api_wwan_sms_message(web::Request& req);

}  // namespace vesk::wwan::restapi
