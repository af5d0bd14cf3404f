/*
 * Turns the JSON array printed by `podman.sh ps -a --format=json` into ContainerInfo records
 * sorted by name, and renders one record back as JSON. get_containers runs the script and hands
 * its decoded stdout to parse_containers, which reads each element's members through the two
 * private member readers. Those readers throw the file-local Fault. parse_containers converts both
 * Fault and the JSON library's own exceptions into one vesk Error with a common prefix, so callers
 * catch a single type.
 */
#include "common/container.h"

#include <algorithm>
#include <optional>

#include "common/process.h"
#include "common/text.h"
#include "error/error.h"

namespace vesk::common::container {

// Keys come out in the listed order because ordered_json keeps insertion order; command stays a
// JSON array.
nlohmann::ordered_json to_json(const ContainerInfo& c) {
    return {{"id", c.id},
            {"name", c.name},
            {"state", c.state},
            {"command", c.command},
            {"image", c.image}};
}

namespace {

// Private exception for shape errors found by this file's own checks; parse_containers catches it
// and rethrows it as Error, so it never escapes that function.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An optional member given as null counts as absent.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw Fault(
            fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
    return it->get<std::string>();
}

// A present array must hold only strings; an empty array yields an empty vector, not nullopt, so
// callers must check for emptiness separately.
std::optional<std::vector<std::string>> strings_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_array())
        throw Fault(
            fmt::format("invalid type: {}, expected a sequence for `{}`", it->type_name(), key));
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string())
            throw Fault(
                fmt::format("invalid type: {}, expected a string in `{}`", v.type_name(), key));
        out.push_back(v.get<std::string>());
    }
    return out;
}

}  // namespace

std::vector<ContainerInfo> parse_containers(std::string_view json_text) {
    std::vector<ContainerInfo> out;
    try {
        auto doc = nlohmann::json::parse(json_text);
        if (!doc.is_array())
            throw Fault(fmt::format("invalid type: {}, expected a sequence", doc.type_name()));
        for (const auto& el : doc) {
            if (!el.is_object())
                throw Fault(
                    fmt::format("invalid type: {}, expected struct ContainerJson", el.type_name()));
            auto id = string_member(el, "Id");
            auto names = strings_member(el, "Names");
            auto state = string_member(el, "State");
            auto command = strings_member(el, "Command");
            auto image = string_member(el, "Image");
            // Entries without a usable identity are dropped silently rather than failing the whole
            // list: a missing or empty Id, missing or empty Names, or an empty first name. Only
            // the first name is kept, so Names ["web","alias"] gives name "web".
            if (!id || id->empty() || !names || names->empty() || names->front().empty()) continue;
            // Missing state and image, and a missing or empty Command, fall back to the
            // placeholder "--" so every record has text to show.
            ContainerInfo c{
                *id, names->front(), state.value_or("--"),
                command && !command->empty() ? *command : std::vector<std::string>{"--"},
                image.value_or("--")};
            out.push_back(std::move(c));
        }
    } catch (const nlohmann::json::exception& e) {
        throw Error(std::string("Could not parse container info json. ") + e.what());
    } catch (const Fault& e) {
        throw Error(std::string("Could not parse container info json. ") + e.what());
    }
    // stable_sort keeps podman's order among containers with equal names.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

boost::asio::awaitable<std::vector<ContainerInfo>> get_containers() {
    std::vector<std::string> args{"podman.sh", "ps", "-a", "--format=json"};
    auto out = co_await process::run_command_shared(std::move(args));
    co_return parse_containers(process::utf8_lossy(out.stdout_data));
}

}  // namespace vesk::common::container
