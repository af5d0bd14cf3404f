// The cellular modem page and its forms. The cellular link is always the
// NetworkManager profile "gsm-ttyCommModem" on the modem device "ttyCommModem".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace vesk::wwan {

inline constexpr const char* kConnectionName = "gsm-ttyCommModem";
inline constexpr const char* kDevice = "ttyCommModem";

struct SavedWwanProfile {
    std::string uuid;
    std::string apn;
    std::string user;

    bool operator==(const SavedWwanProfile&) const = default;
};

// One line of get_saved_wwan.sh: "uuid;apn;user", "--" for missing fields.
SavedWwanProfile parse_saved_wwan_line(std::string_view line);
// Lines end at "\n" (a "\r" before it dropped); a last line without one counts.
std::vector<SavedWwanProfile> parse_saved_wwan(std::string_view output);

struct WwanContent {
    bool has_wwan = false;
    std::map<std::string, std::string> wwan_info;
    std::map<std::string, std::string> address;
    std::vector<SavedWwanProfile> saved;
};

// The page's content block; throws vesk::Error when rendering fails.
std::string render_wwan_content(const WwanContent& content);

// Refuses set-up values wwan_setup.sh must not see (vesk::Error); an empty
// text stands for a value not given.
void check_wwan_setup(std::string_view apn, std::string_view auth_type, std::string_view user,
                      std::string_view password, std::string_view mccmnc);

web::Task<web::Response> get_wwan(web::Request& req);
web::Task<web::Response> post_wwan_setup(web::Request& req);
web::Task<web::Response> post_wwan_delete(web::Request& req);
web::Task<web::Response> post_wwan_connect(web::Request& req);
web::Task<web::Response> post_wwan_disconnect(web::Request& req);

}  // namespace vesk::wwan
