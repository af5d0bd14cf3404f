# Writes OUTPUT: a C++ table of every template under TEMPLATE_DIR, name (file
# name without ".mustache") to text, so the binary carries its templates.
file(GLOB templates "${TEMPLATE_DIR}/*.mustache")
list(SORT templates)
set(body "")
foreach(path ${templates})
  get_filename_component(name "${path}" NAME_WE)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "    {\"${name}\", [] { static constexpr char t[] = {${bytes} 0}; return std::string_view(t, sizeof t - 1); }()},\n")
endforeach()
file(WRITE "${OUTPUT}"
"// Generated from vesk-web/templates at build time.\n"
"#include \"templates/embedded.h\"\n\n"
"namespace vesk::templates {\n\n"
"const std::vector<EmbeddedTemplate>& embedded_templates() {\n"
"    static const std::vector<EmbeddedTemplate> all = {\n${body}    };\n"
"    return all;\n}\n\n}  // namespace vesk::templates\n")
