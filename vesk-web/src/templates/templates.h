// Page templates: mustache texts compiled into the binary, parsed once at
// start-up and rendered from plain data models.
//
// `{{x}}` escapes with html_escape below; `{{{x}}}` inserts as is and is only
// for fragments we rendered (and so escaped) ourselves.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vesk::templates {

// "<" ">" "&" '"' and "'" become entities; every other byte is kept.
std::string html_escape(std::string_view text);

// Parses every template. A template that does not parse ends the process:
// that is a build fault, found at start-up rather than on the first visit.
// Rendering calls it on first use too, so the call in main only moves the work.
void load();

// Renders template `name` (its file name without ".mustache") with `data`:
// objects give sections and names, arrays repeat sections, strings and numbers
// are values, false, null and empty arrays are false. Throws vesk::Error when
// the template is unknown or rendering fails; `size_hint` reserves the buffer.
std::string render(std::string_view name, const nlohmann::ordered_json& data,
                   std::size_t size_hint = 0);

}  // namespace vesk::templates
