#include "templates/templates.h"

#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <map>
#include <mutex>

#include "error/error.h"
#include "templates/embedded.h"

namespace vesk::templates {

namespace mustache = kainjow::mustache;

namespace {

using Parsed = std::map<std::string, mustache::mustache, std::less<>>;

// Built once, on first call, in a function-local static whose initialisation C++ runs exactly once
// even with concurrent callers. Later calls only look up the built map.
const Parsed& parsed() {
    static const Parsed all = [] {
        Parsed out;
        for (const auto& t : embedded_templates()) {
            mustache::mustache m{std::string(t.text)};
            // A template that does not parse stops the process with its name and the parser's
            // message.
            if (!m.is_valid()) {
                std::fprintf(stderr, "template %.*s does not parse: %s\n",
                             static_cast<int>(t.name.size()), t.name.data(),
                             m.error_message().c_str());
                std::exit(1);
            }
            // Every {{x}} value goes through html_escape instead of the library's own escaping.
            m.set_custom_escape([](const std::string& s) { return html_escape(s); });
            // std::map::emplace keeps the first template when two share a name.
            out.emplace(std::string(t.name), std::move(m));
        }
        return out;
    }();
    return all;
}

// Converts the JSON model recursively: objects keep their keys, arrays become lists.
mustache::data to_data(const nlohmann::ordered_json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            mustache::data d{mustache::data::type::object};
            for (const auto& [k, v] : j.items()) d.set(k, to_data(v));
            return d;
        }
        case nlohmann::json::value_t::array: {
            mustache::data d{mustache::data::type::list};
            for (const auto& v : j) d.push_back(to_data(v));
            return d;
        }
        case nlohmann::json::value_t::string:
            return mustache::data{j.get_ref<const std::string&>()};
        case nlohmann::json::value_t::boolean:
            return mustache::data{j.get<bool>()};
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            // null becomes false, so a section on it is skipped.
            return mustache::data{false};
        default:  // numbers
            // Numbers become their JSON text: 3 gives "3" and 1.5 gives "1.5".
            return mustache::data{j.dump()};
    }
}

}  // namespace

std::string html_escape(std::string_view text) {
    std::string out;
    // Reserves an eighth more than the input, room for a few entities before the string regrows.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void load() { (void)parsed(); }

std::string render(std::string_view name, const nlohmann::ordered_json& data,
                   std::size_t size_hint) {
    const auto& all = parsed();
    auto it = all.find(name);
    if (it == all.end()) throw Error("no template named " + std::string(name));
    // Rendering records failures inside the template object, so each render
    // works on its own copy of the parsed tree.
    mustache::mustache m = it->second;
    std::string out;
    out.reserve(size_hint);
    // Output is appended piece by piece, and failures are only recorded in the copy, so its
    // message is checked once rendering ends.
    m.render(to_data(data), [&out](const std::string& s) { out += s; });
    if (!m.error_message().empty()) throw Error(m.error_message());
    return out;
}

}  // namespace vesk::templates
