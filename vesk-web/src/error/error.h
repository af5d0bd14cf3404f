// Failures travel as exceptions: a step throws vesk::Error, callers add context
// with std::throw_with_nested, and the handler edge turns the chain into an
// ApiError (REST) or a PageError (HTML).
#pragma once

#include <boost/beast/http/status.hpp>
#include <exception>
#include <stdexcept>
#include <string>

namespace vesk {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Messages from the outermost inward, joined by ": ".
std::string single_line(const std::exception& e);
// Outermost message, then "Caused by:" and the causes, one line each with
// control characters escaped as log_escape does (for log lines only).
std::string diagnostic(const std::exception& e);

// Throws Error(context) with the exception being handled nested inside it.
[[noreturn]] void rethrow_with_context(std::string context);

struct ApiError : std::runtime_error {
    ApiError(std::string message,
             boost::beast::http::status status = boost::beast::http::status::internal_server_error)
        : std::runtime_error(std::move(message)), status(status) {}
    boost::beast::http::status status;
};

struct PageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace vesk

#include "web/http.h"

namespace vesk {

// ApiError from a chain: its single-line form, status 500.
ApiError error_from_display(const std::exception& e);
ApiError error_new(std::string message);
ApiError error_with_status(boost::beast::http::status status, std::string message);
// The error's status with the JSON body {"error": message}.
web::Response error_into_response(const ApiError& e);

PageError page_error_from_display(const std::exception& e);
// The shared error page ("エラー") with the message, status 500.
web::Response render_error_page(const std::string& message);

// Handler edges. A REST handler's ApiError becomes its status with
// {"error": message}; any other exception 500 with its single-line form.
web::Handler api_handler(web::Handler handler);
// A page handler's PageError, or any other exception, becomes the shared
// HTML error page with status 500.
web::Handler page_handler(web::Handler handler);
}  // namespace vesk
