/*
 * Checks check_script_name. Names of ASCII letters, digits, ".", "_" and "-" pass unless they
 * begin with ".", and any other name throws ApiError with a message naming the rule broken.
 * Slashes, spaces, a NUL and non-ASCII bytes break the character rule. That rule is checked first,
 * so "../x" gets its message rather than the dot one, while "x..y" passes.
 */
#include <gtest/gtest.h>

#include "custom_rest/restapi.h"
#include "error/error.h"

namespace script_name_test {
namespace {

using vesk::custom_rest::restapi::check_script_name;

TEST(CustomRestScriptName, PlainNamesOnly) {
    for (const char* ok : {"hello.sh", "a", "A-b_c.9", "x..y"})
        EXPECT_NO_THROW(check_script_name(ok)) << ok;
    const std::string charset =
        "script must only contain alphanumeric characters or the following characters: ._-";
    const std::pair<std::string, std::string> refused[] = {
        {"bad name", charset},
        {"../x", charset},
        {"a/b", charset},
        {"caf\xc3\xa9", charset},
        {std::string("a\0b", 3), charset},
        {".", "script must not begin with \".\""},
        {"..", "script must not begin with \".\""},
        {".hidden", "script must not begin with \".\""},
    };
    for (const auto& [name, message] : refused) {
        try {
            check_script_name(name);
            ADD_FAILURE() << name;
        } catch (const vesk::ApiError& e) {
            EXPECT_EQ(e.what(), message) << name;
        }
    }
}

}  // namespace
}  // namespace script_name_test
