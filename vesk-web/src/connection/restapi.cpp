/*
 * Serves the REST side of connection profiles: listing, reading and patching profiles through the
 * NetworkManager helpers, and running up, down and delete through the nmcli.sh script. Every
 * handler first awaits the token check, with view permission for reads and admin permission for
 * changes, before it reads the path or runs anything. The connection name from the path passes the
 * script-argument check before any use, so a name the script would not take as a name is refused
 * without a command being run.
 */
#include "connection/restapi.h"

#include "common/process.h"
#include "common/restapi/check.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/script_args.h"
#include "error/error.h"

namespace vesk::connection::restapi {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace nm = common::networkmanager;
namespace rest = common::restapi;
using rest::TokenPermission;

// Indent -1 gives compact output without newlines, and invalid UTF-8 in profile values is replaced
// rather than making dump throw, so one odd value cannot fail a whole listing.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response json_text(std::string body) {
    return Response::text(status::ok, std::move(body), "application/json");
}

// The path's connection, refused when the script would not take it as a name.
std::string connection_param(Request& req) {
    std::string connection = req.params.at("connection");
    common::script_args::require_positional_argument("connection name", connection);
    return connection;
}

Task<Response> run_action(Request& req, const char* action) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    std::vector<std::string> args{"nmcli.sh", action, connection_param(req)};
    co_await common::process::run_command(std::move(args));
    co_return Response::empty(status::ok);
}

}  // namespace

std::string write_connection_json(const nm::NmConnection& c) { return dump(nm::to_json(c)); }

Task<Response> get_connections(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto list = co_await nm::nmcli_list();
    std::string body = "{\"connections\":[";
    // The array is joined by hand from each profile's dumped object, with a comma before every
    // entry but the first; an empty list gives {"connections":[]}.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) body += ',';
        body += write_connection_json(list[i]);
    }
    body += "]}";
    co_return json_text(std::move(body));
}

Task<Response> get_connection(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkView);
    auto con = co_await nm::nmcli_show(connection_param(req));
    co_return json_text(write_connection_json(con));
}

Task<Response> patch_connection(Request& req) {
    co_await rest::check_rest_auth(req, TokenPermission::NetworkAdmin);
    auto connection = connection_param(req);
    auto props = co_await rest::JsonOrForm<rest::PropertyMap>::read(req);
    // With no properties given nothing is run, and the reply is still 200.
    if (!props.entries.empty())
        co_await nm::nmcli_modify(std::move(connection), std::move(props.entries));
    co_return Response::empty(status::ok);
}

Task<Response> delete_connection(Request& req) { return run_action(req, "delete"); }
Task<Response> post_connection_up(Request& req) { return run_action(req, "up"); }
Task<Response> post_connection_down(Request& req) { return run_action(req, "down"); }

}  // namespace vesk::connection::restapi
