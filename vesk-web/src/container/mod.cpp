/*
 * Renders the container pages and runs start and stop from their forms. The list page asks for the
 * containers and fills the "container" template; the log page reads a container name from the
 * form, runs podman.sh logs_merged and shows its output line by line. Start and stop run podman.sh
 * with the action and the name, then send the browser back to the list. Any exception from
 * template rendering becomes a 500 text reply through framed instead of leaving the handler.
 */
#include "container/mod.h"

#include "common/process.h"
#include "common/restapi/json.h"
#include "common/script_args.h"
#include "common/text.h"
#include "common/title.h"
#include "error/error.h"
#include "templates/page_frame.h"
#include "templates/templates.h"

namespace vesk::container {

struct ContainerNameForm {
    std::string name;
};

}  // namespace vesk::container

namespace vesk::common::restapi {

template <>
const Schema<vesk::container::ContainerNameForm>&
record_schema<vesk::container::ContainerNameForm>() {
    using T = vesk::container::ContainerNameForm;
    // Unknown keys are ignored, so other fields a page form posts do not get the request refused.
    static const Schema<T> s{
        "ContainerNameForm", {text_field("name", &T::name)}, json_record::UnknownKeys::Ignore};
    return s;
}

}  // namespace vesk::common::restapi

namespace vesk::container {

namespace {

using web::Request;
using web::Response;
using web::Task;
using web::http::status;
namespace rest = common::restapi;

template <class Render>
Response framed(const page_frame::FrameTexts& frame, Render render_content) {
    // render_content is called here, inside the try, so a failing template is caught; it runs at
    // once, which is why handlers can pass a lambda that captures their locals by reference.
    try {
        return Response::html(page_frame::render_frame(frame, render_content()));
    } catch (const std::exception& e) {
        return Response::text(status::internal_server_error,
                              "Failed to render template. Error: " + single_line(e));
    }
}

// The name goes to the container tool as one argument: one that reads as an
// option is refused before anything runs.
Task<std::string> container_name(Request& req) {
    auto form = co_await rest::read_page_form<ContainerNameForm>(req);
    common::script_args::require_name_argument("container", form.name);
    co_return std::move(form.name);
}

Task<Response> run_and_back(Request& req, const char* action) {
    auto name = co_await container_name(req);
    std::vector<std::string> args{"podman.sh", action, std::move(name)};
    co_await common::process::run_command(std::move(args));
    // A 303 makes the browser load /container with GET, so reloading the page does not post the
    // action again.
    co_return Response::redirect(status::see_other, "/container");
}

}  // namespace

std::string render_container_content(const std::vector<common::container::ContainerInfo>& list) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        // "first" marks the row at index 0 for the template; for two containers the flags are
        // true, then false.
        rows.push_back(
            {{"first", i == 0}, {"name", c.name}, {"image", c.image}, {"state", c.state}});
    }
    return templates::render("container",
                             {{"containers", std::move(rows)}, {"has_containers", !list.empty()}});
}

std::string render_container_log_content(const std::string& name, std::string_view log_text) {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (auto piece : common::text::split(log_text, '\n')) lines.push_back(std::string(piece));
    return templates::render("container_log", {{"name", name}, {"lines", std::move(lines)}});
}

Task<Response> get_container(Request& req) {
    auto* title = req.ext.get<common::title::Title>();
    if (!title) throw Error("Missing request extension: Title");
    std::string page_title = title->text;
    auto list = co_await common::container::get_containers();
    auto frame = page_frame::frame_texts(std::move(page_title));
    co_return framed(frame, [&] { return render_container_content(list); });
}

Task<Response> post_container_start(Request& req) { return run_and_back(req, "start"); }

Task<Response> post_container_stop(Request& req) { return run_and_back(req, "stop"); }

Task<Response> get_container_log(Request& req) {
    auto name = co_await container_name(req);
    std::vector<std::string> args{"podman.sh", "logs_merged", name};
    auto out = co_await common::process::run_command(std::move(args));
    std::string text = common::utf8_lossy(out.stdout_data);
    // Trimmed before splitting, so surrounding whitespace or the trailing newline does not become
    // blank rows: "a\nb\n" gives the two lines "a" and "b".
    std::string log_text(common::text::trim(text));
    auto frame = page_frame::frame_texts("コンテナログ");
    co_return framed(frame, [&] { return render_container_log_content(name, log_text); });
}

}  // namespace vesk::container
