/*
 * Implements the argument checks. Every require_ function throws a vesk::Error whose text refusal
 * builds as "Invalid <what>: <rule>". is_positional combines the leading-dash and
 * control-character tests shared by the positional, name and URL checks.
 */
#include "common/script_args.h"

#include "error/error.h"

namespace vesk::common::script_args {

namespace {

constexpr std::string_view kPositionalRule =
    "it must not begin with \"-\" or hold control characters";

std::string refusal(std::string_view what, std::string_view rule) {
    return "Invalid " + std::string(what) + ": " + std::string(rule);
}

// The empty string passes this check, since it has no dash and no control character.
bool is_positional(std::string_view value) {
    return !value.starts_with('-') && !has_control_character(value);
}

}  // namespace

bool has_control_character(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        // C1 as UTF-8 is 0xC2 followed by 0x80 to 0x9F.
        if (c < 0x20 || c == 0x7f ||
            (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xa0))
            return true;
    }
    return false;
}

void require_text_argument(std::string_view what, std::string_view value) {
    if (has_control_character(value))
        throw Error(refusal(what, "it must not hold control characters"));
}

void require_positional_argument(std::string_view what, std::string_view value) {
    if (!is_positional(value)) throw Error(refusal(what, kPositionalRule));
}

void require_name_argument(std::string_view what, std::string_view value) {
    // "a/b" is refused for its slash, and "." and ".." are refused on their own, because a path
    // built from them would leave the intended directory.
    if (!is_positional(value) || value.find('/') != std::string_view::npos || value == "." ||
        value == "..")
        throw Error(refusal(std::string(what) + " name",
                            "it must not begin with \"-\", hold \"/\" or control characters, or "
                            "be \".\" or \"..\""));
}

void require_no_tool_option(std::string_view what, std::string_view value, std::string_view tool,
                            std::initializer_list<std::string_view> options) {
    require_text_argument(what, value);
    if (!value.starts_with('-')) return;
    // "-", "--" and "---x" name no option: after its one or two dashes the
    // tool looks for a non-empty beginning of an option's name.
    std::string_view given = value.substr(value.starts_with("--") ? 2 : 1);
    if (given.empty()) return;
    for (auto option : options)
        if (option.starts_with(given))
            throw Error(refusal(
                what, std::string(tool) + " would read it as its option --" + std::string(option)));
}

std::optional<std::string> update_url_refusal(std::string_view url) {
    // The same rule as a positional argument, but returned as text instead of thrown, so the
    // caller decides how to report it.
    if (is_positional(url)) return std::nullopt;
    return refusal("url", kPositionalRule);
}

}  // namespace vesk::common::script_args
