/*
 * Serves the time page and the forms that change NTP servers, initstepslew, time zone and clock.
 * get_time starts four reads at once, each wrapped by settle so that a failure is kept rather than
 * thrown. It then rethrows whichever failure happened first and renders the time template inside
 * the page frame. The POST handlers read their form, make the change through the ntp, timezone or
 * time_sync helpers, and redirect with 303 to /time. Errors thrown by those helpers pass out of
 * the handlers unchanged.
 */
#include "time_settings/mod.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "common/localtime.h"
#include "common/restapi/json.h"
#include "common/restapi/records.h"
#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"
#include "time_settings/time_sync.h"
#include "time_settings/timezone.h"
#include "web/blocking.h"

namespace vesk::time_settings {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;

constexpr const char* kPage = "/time";

// The NTP form repeats "servers" once per row, so its keys are gathered
// rather than refused as duplicates.
Task<rest::NtpSettingsParam> read_ntp_form(Request& req) {
    // The form body is read before parsing, and any parse failure is turned into the usual
    // page-form rejection.
    std::string text = co_await rest::detail::page_form_text(req);
    try {
        co_return rest::read_form_record<rest::NtpSettingsParam>(rest::parse_urlencoded(text));
    } catch (...) {
        rest::detail::rethrow_page_form_rejection(false);
    }
}

// An operation's result or failure, with the failure's place in the order
// the operations failed. Nothing is cancelled: a cancelled helper run would
// only add a failure of its own in place of the one that counts.
template <class T>
struct Settled {
    // Set only when the task succeeded.
    std::optional<T> value;
    std::exception_ptr error;
    // 0 for a success; otherwise 1 for the first failure, 2 for the second, and so on.
    int order = 0;
};

// Never throws, so the && group around it never sees a failure and never cancels the other tasks.
// The shared counter is atomic, so each failure gets its own number.
template <class T>
Task<Settled<T>> settle(Task<T> task, std::shared_ptr<std::atomic<int>> failures) {
    Settled<T> out;
    try {
        out.value = co_await std::move(task);
    } catch (...) {
        out.error = std::current_exception();
        out.order = ++*failures;
    }
    co_return out;
}

// Rethrows the failure that came first, if any.
void rethrow_first(std::initializer_list<std::pair<int, std::exception_ptr>> outcomes) {
    // Entries without an error are ignored; among the rest the lowest order wins. Say sync failed
    // first (1) and zones second (2): sync's error is rethrown.
    std::pair<int, std::exception_ptr> first{0, nullptr};
    for (const auto& o : outcomes)
        if (o.second && (!first.second || o.first < first.first)) first = o;
    if (first.second) std::rethrow_exception(first.second);
}

}  // namespace

std::string offset_text(const std::string& offset) {
    // "-0.5" gives "0.5 秒早い" and "0.5" gives "0.5 秒遅い"; an empty offset gives " 秒遅い".
    if (!offset.empty() && offset.front() == '-') return offset.substr(1) + " 秒早い";
    return offset + " 秒遅い";
}

std::string render_time_content(const TimeContent& content) {
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    // Each server row carries its position as index.
    for (std::size_t i = 0; i < content.config.servers.size(); ++i)
        servers.push_back({{"index", i}, {"value", content.config.servers[i]}});
    nlohmann::ordered_json zones = nlohmann::ordered_json::array();
    // selected marks the zone now in force, so the template can preselect it.
    for (const auto& z : content.zones)
        zones.push_back({{"name", z}, {"selected", z == content.current_zone}});
    // While unsynchronised, the server IP and offset are empty strings.
    nlohmann::ordered_json data = {
        {"now", content.now},
        {"synced", content.sync.has_value()},
        {"ntp_server_ip", content.sync ? content.sync->ntp_server_ip : ""},
        {"offset", content.sync ? offset_text(content.sync->ntp_server_offset) : ""},
        {"servers", servers},
        {"initstepslew", content.config.initstepslew.value_or("")},
        {"zones", zones}};
    return templates::render("time", data);
}

Task<Response> get_time(Request& req) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto* title = req.ext.get<common::title::Title>();
    // The Title extension must be attached before this handler; without it the request fails.
    if (!title) throw Error("Missing request extension: Title");
    // Copied now so the title does not depend on the request while the reads run.
    std::string page_title = title->text;
    auto failures = std::make_shared<std::atomic<int>>(0);
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto config_task = settle(ntp::read_chrony_config(), failures);
    auto sync_task = settle(ntp::ntp_info(), failures);
    auto zones_task = settle(timezone::list_timezones(), failures);
    auto zone_task = settle(timezone::current_timezone(), failures);
    // Waits for all four; since settle catches every failure, each read runs to its end.
    auto [config, sync, zones, zone] = co_await (std::move(config_task) && std::move(sync_task) &&
                                                 std::move(zones_task) && std::move(zone_task));
    rethrow_first({{config.order, config.error},
                   {sync.order, sync.error},
                   {zones.order, zones.error},
                   {zone.order, zone.error}});
    TimeContent content;
    // rethrow_first has thrown if any read failed, so every value is present here.
    content.config = std::move(*config.value);
    // The value is itself optional: none while NTP is not synchronised.
    content.sync = std::move(*sync.value);
    content.zones = std::move(*zones.value);
    content.current_zone = std::move(*zone.value);
    auto now = [] {
        namespace lt = common::localtime;
        return lt::format(lt::local_time(lt::now_seconds()), "%Y-%m-%d %H:%M:%S %:z");
    };
    // The local time and its offset are read on a worker thread.
    content.now = co_await web::run_blocking(now);
    auto frame = page_frame::frame_texts(std::move(page_title));
    try {
        co_return Response::html(page_frame::render_frame(frame, render_time_content(content)));
    } catch (const std::exception& e) {
        // The error message is reduced to a single line for the plain-text body.
        co_return Response::text(status::internal_server_error,
                                 "Failed to render template. Error: " + single_line(e));
    }
}

Task<Response> post_time_ntp_setup(Request& req) {
    auto form = co_await read_ntp_form(req);
    // An absent field becomes an empty list; if both are empty, ntp_setup_args throws "Nothing to
    // set".
    co_await ntp::ntp_setup(form.servers.value_or(std::vector<std::string>{}),
                            form.initstepslew.value_or(std::vector<std::string>{}));
    co_return Response::redirect(status::see_other, kPage);
}

Task<Response> post_time_ntp_reset(Request&) {
    // The word "default" is passed to the script as both server entry and initstepslew value.
    std::vector<std::string> servers{"default"};
    std::vector<std::string> steps{"default"};
    co_await ntp::ntp_setup(std::move(servers), std::move(steps));
    co_return Response::redirect(status::see_other, kPage);
}

Task<Response> post_time_zone_setup(Request& req) {
    auto form = co_await rest::read_page_form<rest::TimezoneParam>(req);
    co_await timezone::set_timezone(std::move(form.timezone));
    co_return Response::redirect(status::see_other, kPage);
}

Task<Response> post_time_sync(Request& req) {
    auto form = co_await rest::read_page_form<rest::TimeSyncParam>(req);
    co_await time_sync::time_sync(std::move(form.timestamp));
    co_return Response::redirect(status::see_other, kPage);
}

}  // namespace vesk::time_settings
