/*
 * Turns exception chains into text and into error responses. chain_messages walks the
 * nested_exception links from the outermost exception inward. single_line and diagnostic format
 * the resulting messages. api_handler and page_handler catch failures at the handler edge and
 * answer with JSON or with the HTML error page.
 */
#include "error/error.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/config/config.h"
#include "log.h"
#include "templates/page_frame.h"

namespace vesk {

namespace {

// Outermost first; a cause that is not a std::exception still counts as a link.
std::vector<std::string> chain_messages(const std::exception& e) {
    std::vector<std::string> out;
    const std::exception* cur = &e;
    std::exception_ptr holder;
    while (cur) {
        out.emplace_back(cur->what());
        const auto* nested = dynamic_cast<const std::nested_exception*>(cur);
        // The walk stops at the first link that has no nested cause.
        if (!nested || !nested->nested_ptr()) break;
        holder = nested->nested_ptr();
        // cur is cleared first, so a cause that is not a std::exception ends the loop after
        // "unknown error" is recorded.
        cur = nullptr;
        try {
            std::rethrow_exception(holder);
        } catch (const std::exception& inner) {
            // The exception object lives as long as `holder`.
            cur = &inner;
        } catch (...) {
            out.emplace_back("unknown error");
        }
    }
    return out;
}

}  // namespace

// For example, Error("setup failed") with a nested Error("exit 1") gives "setup failed: exit 1".
std::string single_line(const std::exception& e) {
    auto msgs = chain_messages(e);
    std::string out;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (i) out += ": ";
        out += msgs[i];
    }
    return out;
}

std::string diagnostic(const std::exception& e) {
    auto msgs = chain_messages(e);
    // Messages carry helper output and client texts: each stays on its own
    // line, so the form's own line breaks are the only ones.
    for (auto& m : msgs) m = log_escape(m);
    // front() always exists, because chain_messages records the outer message before anything
    // else.
    std::string out = msgs.front();
    if (msgs.size() == 1) return out;
    out += "\n\nCaused by:";
    // With two or more causes, each cause is prefixed by its index right-aligned in five columns,
    // as in "    0: a" and "    1: b". A single cause is simply indented by four spaces.
    const bool numbered = msgs.size() > 2;
    for (std::size_t i = 1; i < msgs.size(); ++i) {
        out += '\n';
        if (numbered) {
            out += fmt::format("{:>5}: ", i - 1);
            out += msgs[i];
        } else {
            out += "    ";
            out += msgs[i];
        }
    }
    return out;
}

// std::throw_with_nested captures the exception currently being handled. Called outside a catch,
// it nests nothing, and the chain ends at context.
void rethrow_with_context(std::string context) {
    std::throw_with_nested(Error(std::move(context)));
}

ApiError error_from_display(const std::exception& e) { return ApiError(single_line(e)); }

ApiError error_new(std::string message) { return ApiError(std::move(message)); }

ApiError error_with_status(boost::beast::http::status status, std::string message) {
    return ApiError(std::move(message), status);
}

web::Response error_into_response(const ApiError& e) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = e.what();
    return web::Response::json(body, e.status);
}

PageError page_error_from_display(const std::exception& e) { return PageError(single_line(e)); }

// The number passed to render_page is kept as it stands.
web::Response render_error_page(const std::string& message) {
    auto customize = common::config::get().customize->customize_get();
    nlohmann::ordered_json content = {{"message", message}};
    auto r = page_frame::render_page(
        page_frame::FrameTexts{"エラー", customize->header_title, customize->side_menu}, "error",
        content, 1585);
    // Only an ok status is raised to 500; any other status from render_page is kept.
    if (r.status == web::http::status::ok) r.status = web::http::status::internal_server_error;
    return r;
}

// ApiError is caught first, so its own status survives. Any other std::exception becomes a 500
// with its single-line chain. failed is always set when execution reaches the final co_return.
web::Handler api_handler(web::Handler handler) {
    return [handler = std::move(handler)](web::Request& req) -> web::Task<web::Response> {
        std::optional<web::Response> failed;
        try {
            co_return co_await handler(req);
        } catch (const ApiError& e) {
            failed = error_into_response(e);
        } catch (const std::exception& e) {
            failed = error_into_response(error_from_display(e));
        }
        co_return std::move(*failed);
    };
}

// A PageError shows only its own message, while any other std::exception shows its whole chain on
// one line.
web::Handler page_handler(web::Handler handler) {
    return [handler = std::move(handler)](web::Request& req) -> web::Task<web::Response> {
        std::optional<std::string> message;
        try {
            co_return co_await handler(req);
        } catch (const PageError& e) {
            message = e.what();
        } catch (const std::exception& e) {
            message = single_line(e);
        }
        co_return render_error_page(*message);
    };
}

}  // namespace vesk
