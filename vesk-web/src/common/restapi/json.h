// The REST body reader: a record read from a JSON body or an urlencoded form
// alike, and the reader of page forms. A record type T describes its fields
// once, in a specialisation of record_schema<T>(), from the field makers below.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_record.h"
#include "common/restapi/permission.h"
#include "error/error.h"
#include "web/http.h"

namespace vesk::common::restapi {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded as browsers write it: "+" is a space,
// percent escapes decoded, invalid UTF-8 replaced, empty pairs skipped.
FormPairs parse_urlencoded(std::string_view text);

// A form that does not fit its record; the text is the fault alone.
struct FormFault : Error {
    using Error::Error;
};

template <class T>
struct Field {
    std::string_view name;
    bool required = false;
    std::function<void(T&, const json_record::Value&)> json;
    // Every value of the key in a REST form, in order (at least one).
    std::function<void(T&, const std::vector<std::string>&)> form;
    // The one value of the key in a page form.
    std::function<void(T&, const std::string&)> page;
};

template <class T>
struct Schema {
    std::string_view record;
    std::vector<Field<T>> fields;
    json_record::UnknownKeys unknown = json_record::UnknownKeys::Reject;
    // Sets the defaults of fields that may be left out, when T{} has others.
    std::function<void(T&)> defaults = nullptr;
};

template <class T>
T default_record(const Schema<T>& s) {
    T out{};
    if (s.defaults) s.defaults(out);
    return out;
}

// Specialised per record type.
template <class T>
const Schema<T>& record_schema();

namespace detail {

std::string single_form_value(const std::vector<std::string>& values);
std::optional<bool> form_bool(const std::string& value);
std::optional<std::uint32_t> form_u32(const std::string& value);
std::vector<TokenPermission> read_permissions(const json_record::Value& v);
std::vector<TokenPermission> form_permissions(const std::vector<std::string>& values);
std::string expected(const std::vector<std::string_view>& names);

template <class T>
std::vector<std::string_view> names(const Schema<T>& s) {
    std::vector<std::string_view> out;
    for (const auto& f : s.fields) out.push_back(f.name);
    return out;
}

}  // namespace detail

// --- field makers -------------------------------------------------------------

template <class T>
Field<T> text_field(std::string_view name, std::string T::*m) {
    return {name, true, [m](T& t, const auto& v) { t.*m = json_record::read_string(v); },
            [m](T& t, const auto& vs) { t.*m = detail::single_form_value(vs); },
            [m](T& t, const std::string& v) { t.*m = v; }};
}

// A text that keeps the record's default when left out.
template <class T>
Field<T> defaulted_text_field(std::string_view name, std::string T::*m) {
    auto f = text_field(name, m);
    f.required = false;
    return f;
}

template <class T>
Field<T> optional_text_field(std::string_view name, std::optional<std::string> T::*m) {
    return {name, false, [m](T& t, const auto& v) { t.*m = json_record::read_string(v); },
            [m](T& t, const auto& vs) {
                auto v = detail::single_form_value(vs);
                if (v.empty())
                    t.*m = std::nullopt;
                else
                    t.*m = std::move(v);
            },
            [m](T& t, const std::string& v) { t.*m = v; }};
}

template <class T>
Field<T> optional_bool_field(std::string_view name, std::optional<bool> T::*m) {
    return {name, false, [m](T& t, const auto& v) { t.*m = json_record::read_bool(v); },
            [m](T& t, const auto& vs) { t.*m = detail::form_bool(detail::single_form_value(vs)); },
            [m](T& t, const std::string& v) {
                if (v.empty()) throw FormFault("provided string was not `true` or `false`");
                t.*m = detail::form_bool(v);
            }};
}

template <class T>
Field<T> optional_u32_field(std::string_view name, std::optional<std::uint32_t> T::*m) {
    return {name, false, [m](T& t, const auto& v) { t.*m = json_record::read_u32(v); },
            [m](T& t, const auto& vs) { t.*m = detail::form_u32(detail::single_form_value(vs)); },
            [m](T& t, const std::string& v) {
                if (v.empty()) throw FormFault("cannot parse integer from empty string");
                t.*m = detail::form_u32(v);
            }};
}

template <class T>
Field<T> optional_text_list_field(std::string_view name,
                                  std::optional<std::vector<std::string>> T::*m) {
    return {name, false,
            [m](T& t, const auto& v) {
                t.*m = json_record::read_array(
                    v, [](const json_record::Value& x) { return json_record::read_string(x); });
            },
            [m](T& t, const auto& vs) { t.*m = vs; },
            [m](T& t, const std::string& v) { t.*m = std::vector<std::string>{v}; }};
}

template <class T>
Field<T> permission_list_field(std::string_view name, std::vector<TokenPermission> T::*m) {
    return {name, true, [m](T& t, const auto& v) { t.*m = detail::read_permissions(v); },
            [m](T& t, const auto& vs) { t.*m = detail::form_permissions(vs); },
            [m](T& t, const std::string& v) { t.*m = detail::form_permissions({v}); }};
}

// A record type may read itself instead (a map of any keys):
// static T from_json(const json_record::Value&) and static T from_form(const FormPairs&).
template <class T>
concept SelfReading = requires(const json_record::Value& v, const FormPairs& p) {
    { T::from_json(v) } -> std::same_as<T>;
    { T::from_form(p) } -> std::same_as<T>;
};

// --- readers ------------------------------------------------------------------

template <class T>
T read_json_record(const json_record::Value& v) {
    if constexpr (SelfReading<T>) {
        return T::from_json(v);
    } else {
        const auto& s = record_schema<T>();
        T out = default_record(s);
        std::vector<json_record::Field> fields;
        for (const auto& f : s.fields)
            fields.push_back(
                {f.name, f.required, [&out, &f](const json_record::Value& x) { f.json(out, x); }});
        json_record::read_record(v, s.record, fields, s.unknown);
        return out;
    }
}

// Pairs grouped by key; unknown keys refused or skipped as the record says.
template <class T>
T read_form_record(const FormPairs& pairs) {
    if constexpr (SelfReading<T>) {
        return T::from_form(pairs);
    } else {
        const auto& s = record_schema<T>();
        std::vector<std::pair<std::string, std::vector<std::string>>> groups;
        for (const auto& [k, v] : pairs) {
            auto it =
                std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == k; });
            if (it == groups.end())
                groups.push_back({k, {v}});
            else
                it->second.push_back(v);
        }
        T out = default_record(s);
        std::vector<bool> seen(s.fields.size());
        for (const auto& [key, values] : groups) {
            auto it = std::find_if(s.fields.begin(), s.fields.end(),
                                   [&](const auto& f) { return f.name == key; });
            if (it == s.fields.end()) {
                if (s.unknown == json_record::UnknownKeys::Reject)
                    throw FormFault("unknown field `" + key + "`, expected " +
                                    detail::expected(detail::names(s)));
                continue;
            }
            it->form(out, values);
            seen[it - s.fields.begin()] = true;
        }
        for (std::size_t i = 0; i < s.fields.size(); ++i)
            if (s.fields[i].required && !seen[i])
                throw FormFault("missing field `" + std::string(s.fields[i].name) + "`");
        return out;
    }
}

// One pair at a time, without grouping: a repeated field is a duplicate.
template <class T>
T read_page_form_record(const FormPairs& pairs) {
    if constexpr (SelfReading<T>) {
        return T::from_form(pairs);
    } else {
        const auto& s = record_schema<T>();
        T out = default_record(s);
        std::vector<bool> seen(s.fields.size());
        for (const auto& [key, value] : pairs) {
            auto it = std::find_if(s.fields.begin(), s.fields.end(),
                                   [&](const auto& f) { return f.name == key; });
            if (it == s.fields.end()) {
                if (s.unknown == json_record::UnknownKeys::Reject)
                    throw FormFault("unknown field `" + key + "`, expected " +
                                    detail::expected(detail::names(s)));
                continue;
            }
            auto i = static_cast<std::size_t>(it - s.fields.begin());
            if (seen[i]) throw FormFault("duplicate field `" + key + "`");
            it->page(out, value);
            seen[i] = true;
        }
        for (std::size_t i = 0; i < s.fields.size(); ++i)
            if (s.fields[i].required && !seen[i])
                throw FormFault("missing field `" + std::string(s.fields[i].name) + "`");
        return out;
    }
}

namespace detail {

enum class Branch { None, Json, Form };
Branch choose_branch(const web::Request& req);
// The JSON branch's body, or ApiError for a non-JSON media type or an
// unreadable body.
web::Task<std::string> json_body(web::Request& req);
// The form branch's text: the query for GET, else the body.
web::Task<std::string> form_text(web::Request& req);
json_record::Value parse_json_body(std::string_view body);
[[noreturn]] void rethrow_json_rejection();
[[noreturn]] void rethrow_form_rejection();

}  // namespace detail

// No usable Content-Type: no record, and the body is not read.
template <class T>
struct OptionalJsonOrForm {
    static web::Task<std::optional<T>> read(web::Request& req) {
        switch (detail::choose_branch(req)) {
            case detail::Branch::None:
                co_return std::nullopt;
            case detail::Branch::Json: {
                std::string body = co_await detail::json_body(req);
                try {
                    co_return read_json_record<T>(detail::parse_json_body(body));
                } catch (...) {
                    detail::rethrow_json_rejection();
                }
            }
            case detail::Branch::Form: {
                std::string text = co_await detail::form_text(req);
                try {
                    co_return read_form_record<T>(parse_urlencoded(text));
                } catch (...) {
                    detail::rethrow_form_rejection();
                }
            }
        }
        co_return std::nullopt;
    }
};

inline constexpr std::string_view kContentTypeMissing =
    "`content-type` must be set (application/json or application/x-www-form-urlencoded)";

template <class T>
struct JsonOrForm {
    static web::Task<T> read(web::Request& req) {
        auto out = co_await OptionalJsonOrForm<T>::read(req);
        if (!out) throw ApiError(std::string(kContentTypeMissing));
        co_return std::move(*out);
    }
};

// A page form refused before its handler runs: a plain-text answer.
struct FormRejection : std::runtime_error {
    FormRejection(web::http::status s, std::string message)
        : std::runtime_error(std::move(message)), status(s) {}
    web::http::status status;
};

namespace detail {
// The page form's text, or FormRejection (415, 413, 400).
web::Task<std::string> page_form_text(web::Request& req);
[[noreturn]] void rethrow_page_form_rejection(bool query);
}  // namespace detail

// Reads a page form: the query for GET and HEAD, else the urlencoded body.
template <class T>
web::Task<T> read_page_form(web::Request& req) {
    std::string text = co_await detail::page_form_text(req);
    try {
        co_return read_page_form_record<T>(parse_urlencoded(text));
    } catch (...) {
        detail::rethrow_page_form_rejection(req.method == web::http::verb::get ||
                                            req.method == web::http::verb::head);
    }
}

// Answers a FormRejection thrown by the handler as its status and text.
web::Handler with_form_rejections(web::Handler handler);

}  // namespace vesk::common::restapi
