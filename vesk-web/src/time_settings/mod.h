// The time page and its four forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "time_settings/ntp.h"
#include "web/http.h"

namespace vesk::time_settings {

struct TimeContent {
    std::string now;  // "2024-05-01 12:34:56 +09:00"
    std::optional<ntp::NtpInfo> sync;
    ntp::NtpConfig config;
    std::vector<std::string> zones;
    std::string current_zone;
};

// How far the clock is from the server's: the offset without its sign, then
// " 秒" and 早い (ahead) for a negative offset, else 遅い (behind).
std::string offset_text(const std::string& offset);

// The page's content block; throws vesk::Error when rendering fails.
std::string render_time_content(const TimeContent& content);

web::Task<web::Response> get_time(web::Request& req);
web::Task<web::Response> post_time_ntp_setup(web::Request& req);
web::Task<web::Response> post_time_ntp_reset(web::Request& req);
web::Task<web::Response> post_time_zone_setup(web::Request& req);
web::Task<web::Response> post_time_sync(web::Request& req);

}  // namespace vesk::time_settings
