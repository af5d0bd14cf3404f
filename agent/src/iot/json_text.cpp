#include "iot/json_text.h"

namespace plovex::iot {

namespace {

struct TooDeep {};

}  // namespace

nlohmann::json ParseJson(std::string_view text) {
    using json = nlohmann::json;
    // The depth is that of the enclosing containers. Thrown rather than
    // discarded: the parse stops there, before its own stacks grow with the text.
    auto limit = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return json::parse(text, limit, false);
    } catch (const TooDeep&) {
        return json(json::value_t::discarded);
    }
}

bool IsJsonObjectText(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{' && nlohmann::json::accept(text);
}

}  // namespace plovex::iot
