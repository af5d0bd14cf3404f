/*
 * Reads REST request bodies: it picks JSON or an urlencoded form from the Content-Type, buffers
 * the body or takes the query, and turns every read or parse failure into an ApiError or, for page
 * forms, a FormRejection carrying a status. The header's templates call the detail helpers in a
 * fixed order: choose_branch, then json_body, form_text or page_form_text, then the record reader.
 * A rethrow_* function is called inside a catch block to translate the active exception.
 * with_form_rejections wraps a handler so that a FormRejection becomes a plain-text response.
 */
#include "common/restapi/json.h"

#include <algorithm>
#include <cctype>

#include "common/utf8.h"

namespace vesk::common::restapi {

namespace {

// Compared as a prefix, so parameters such as "; charset=utf-8" after the type still match.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kFormTypeRequired =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";

// Each char is cast to unsigned char before std::tolower, which is undefined for negative values
// other than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only space and tab, the optional whitespace HTTP allows around values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The first Content-Type value, when it is visible ASCII text.
std::optional<std::string> content_type(const web::Request& req) {
    auto it = req.headers.find(web::http::field::content_type);
    if (it == req.headers.end()) return std::nullopt;
    std::string_view v = it->value();
    // A tab is allowed, but any other control byte or non-ASCII byte rejects the whole value, so
    // it is handled like a missing header.
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return std::string(v);
}

// type "application", subtype "json" or "...+json", parameters allowed.
bool is_json_media_type(std::string_view value) {
    // Example: "Application/Problem+JSON; charset=utf-8" is cut at ';', trimmed and lowered to
    // "application/problem+json", which gives type "application" and subtype "problem+json", so
    // the result is true. The size check refuses a bare "+json" subtype.
    std::string v = lower(trim(value.substr(0, value.find(';'))));
    auto slash = v.find('/');
    if (slash == std::string::npos) return false;
    std::string_view type = trim(std::string_view(v).substr(0, slash));
    std::string_view sub = trim(std::string_view(v).substr(slash + 1));
    return type == "application" && (sub == "json" || (sub.size() > 5 && sub.ends_with("+json")));
}

// -1 for a non-hex character, so callers can test both digits before using either.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // "%41" gives 4*16+1 = 65, 'A'.
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // UTF-8 is repaired only after the whole component is decoded, so multi-byte escapes such as
    // "%C3%A9" join up first.
    return utf8_lossy(out);
}

web::Task<std::string> read_whole_body(web::Request& req) {
    try {
        co_return co_await req.read_body();
    } catch (const std::exception& e) {
        // Any buffering failure becomes an ApiError, with the cause flattened to one line.
        throw ApiError("Failed to buffer the request body: " + single_line(e));
    }
}

}  // namespace

// Each '&' segment is split at its first '=': "a" gives ("a",""), and "a=b=c" gives ("a","b=c").
// Empty segments from "a&&b" or a trailing '&' are dropped.
FormPairs parse_urlencoded(std::string_view text) {
    FormPairs out;
    for (;;) {
        auto amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            if (eq == std::string_view::npos)
                out.emplace_back(decode_component(pair), std::string());
            else
                out.emplace_back(decode_component(pair.substr(0, eq)),
                                 decode_component(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
    }
    return out;
}

namespace detail {

std::string single_form_value(const std::vector<std::string>& values) {
    // Zero values or a repeated key are both refused.
    if (values.size() != 1) throw FormFault("unsupported value");
    return values.front();
}

// An empty value counts as absent; only the exact lowercase words are accepted.
std::optional<bool> form_bool(const std::string& value) {
    if (value.empty()) return std::nullopt;
    if (value == "true") return true;
    if (value == "false") return false;
    throw FormFault("provided string was not `true` or `false`");
}

// An optional leading '+' is accepted but '+' alone is not, and there is no minus sign. Once n
// passes 0xffffffff it stops growing, so it cannot overflow. Later characters are still checked,
// so "99999999999x" reports an invalid digit, while "4294967296" reports too large.
std::optional<std::uint32_t> form_u32(const std::string& value) {
    if (value.empty()) return std::nullopt;
    std::string_view digits = value;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) throw FormFault("invalid digit found in string");
    std::uint64_t n = 0;
    bool big = false;
    for (char c : digits) {
        if (c < '0' || c > '9') throw FormFault("invalid digit found in string");
        if (!big) n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 0xffffffffull) big = true;
    }
    if (big) throw FormFault("number too large to fit in target type");
    return static_cast<std::uint32_t>(n);
}

std::vector<TokenPermission> read_permissions(const json_record::Value& v) {
    return json_record::read_array(v, [](const json_record::Value& item) {
        std::string name = json_record::read_string(item);
        try {
            return parse_permission(name);
        } catch (const Error& e) {
            // A bad name becomes a data error positioned at the item's end, which
            // rethrow_json_rejection later prefixes.
            json_record::throw_data_error(e.what(), item.end);
        }
    });
}

std::vector<TokenPermission> form_permissions(const std::vector<std::string>& values) {
    std::vector<TokenPermission> out;
    for (const auto& v : values) {
        try {
            out.push_back(parse_permission(v));
        } catch (const Error& e) {
            // parse_permission's text is kept as the fault; an empty list yields no permissions.
            throw FormFault(e.what());
        }
    }
    return out;
}

std::string expected(const std::vector<std::string_view>& names) {
    return json_record::expected_fields(names);
}

Branch choose_branch(const web::Request& req) {
    auto type = content_type(req);
    if (!type) return Branch::None;
    std::string l = lower(*type);
    // The prefix test is case-insensitive. "application/jsonx" takes the JSON branch and is then
    // refused by json_body's stricter check, while "application/problem+json" matches neither
    // prefix and yields None.
    if (l.starts_with(kJsonType)) return Branch::Json;
    if (l.starts_with(kFormType)) return Branch::Form;
    return Branch::None;
}

// GCC 12 false positive at -O3: a search bound of SIZE_MAX it derives for the header's value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
web::Task<std::string> json_body(web::Request& req) {
    // A missing or unreadable header becomes "", which fails the media type check.
    if (!is_json_media_type(content_type(req).value_or("")))
        throw ApiError("Expected request with `Content-Type: application/json`");
    co_return co_await read_whole_body(req);
}
#pragma GCC diagnostic pop

web::Task<std::string> form_text(web::Request& req) {
    // A GET takes the query string and ignores both Content-Type and body.
    if (req.method == web::http::verb::get) co_return req.query;
    if (!content_type(req).value_or("").starts_with(kFormType))
        throw ApiError(std::string(kFormTypeRequired));
    co_return co_await read_whole_body(req);
}

json_record::Value parse_json_body(std::string_view body) { return json_record::parse(body); }

// Must run inside a catch block: the bare throw rethrows the active exception. Syntax and data
// errors become prefixed ApiErrors, and any other exception passes through unchanged.
void rethrow_json_rejection() {
    try {
        throw;
    } catch (const json_record::SyntaxError& e) {
        throw ApiError(std::string("Failed to parse the request body as JSON: ") + e.what());
    } catch (const json_record::DataError& e) {
        throw ApiError(std::string("Failed to deserialize the JSON body into the target type: ") +
                       e.what());
    }
}

// Same contract: a FormFault becomes an ApiError with its text alone, and anything else
// propagates.
void rethrow_form_rejection() {
    try {
        throw;
    } catch (const FormFault& e) {
        throw ApiError(e.what());
    }
}

web::Task<std::string> page_form_text(web::Request& req) {
    using web::http::status;
    // Unlike form_text, HEAD also reads the query.
    if (req.method == web::http::verb::get || req.method == web::http::verb::head)
        co_return req.query;
    if (!content_type(req).value_or("").starts_with(kFormType))
        throw FormRejection(status::unsupported_media_type, std::string(kFormTypeRequired));
    try {
        co_return co_await req.read_body();
    } catch (const web::BodyTooLarge& e) {
        throw FormRejection(status::payload_too_large,
                            std::string("Failed to buffer the request body: ") + e.what());
    } catch (const std::exception& e) {
        throw FormRejection(status::bad_request,
                            "Failed to buffer the request body: " + single_line(e));
    }
}

// query tells a GET or HEAD query (400) from a body (422), each with its own message prefix.
// Exceptions other than FormFault propagate.
void rethrow_page_form_rejection(bool query) {
    using web::http::status;
    try {
        throw;
    } catch (const FormFault& e) {
        if (query)
            throw FormRejection(status::bad_request,
                                std::string("Failed to deserialize form: ") + e.what());
        throw FormRejection(status::unprocessable_entity,
                            std::string("Failed to deserialize form body: ") + e.what());
    }
}

}  // namespace detail

web::Handler with_form_rejections(web::Handler handler) {
    return [handler = std::move(handler)](web::Request& req) -> web::Task<web::Response> {
        // The rejection is copied out and answered after the try block. Exceptions of any other
        // type propagate to the caller.
        std::optional<FormRejection> rejected;
        try {
            co_return co_await handler(req);
        } catch (const FormRejection& r) {
            rejected = r;
        }
        co_return web::Response::text(rejected->status, rejected->what());
    };
}

}  // namespace vesk::common::restapi
