// The template texts compiled into the binary (generated at build time).
#pragma once

#include <string_view>
#include <vector>

namespace vesk::templates {

struct EmbeddedTemplate {
    std::string_view name;  // file name without ".mustache"
    std::string_view text;
};

const std::vector<EmbeddedTemplate>& embedded_templates();

}  // namespace vesk::templates
