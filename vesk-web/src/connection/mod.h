// The connection pages and the pieces of the edit form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/http.h"

namespace vesk::connection {

// How the edit form shows one property.
struct PropertyField {
    std::vector<std::string> options;  // empty: a free-text input
    std::string property;
    std::string label;
    std::optional<std::string> class_;
    std::optional<std::string> pattern;
    std::optional<std::string> tooltip;
};

// The known properties in the order the edit form shows them; the manual
// address rows are hidden unless the profile's method is "manual".
std::vector<PropertyField> property_table(const std::optional<std::string>& ipv4_method,
                                          const std::optional<std::string>& ipv6_method);

// One row of the edit form, every value escaped.
std::string render_form_field(PropertyField field, const std::string& value);

// `url` when it is a path on this server, else "/connection".
std::string local_return_url(const std::string& url);

web::Task<web::Response> get_connection(web::Request& req);
web::Task<web::Response> get_connection_setup(web::Request& req);
web::Task<web::Response> post_connection_save(web::Request& req);
web::Task<web::Response> post_connection_up(web::Request& req);
web::Task<web::Response> post_connection_down(web::Request& req);
web::Task<web::Response> post_connection_delete(web::Request& req);

}  // namespace vesk::connection
