/*
 * Checks that require_plain_file_name throws Error unless the name is one plain file name.
 */
#include "vpn/setup.h"

#include <gtest/gtest.h>

#include "error/error.h"

namespace setup_test {
namespace {

// Non-ASCII UTF-8, spaces and single inner dots are accepted. Empty names, any slash or "..", a
// leading dot or dash, control characters including DEL and U+0085, and invalid UTF-8 are refused.
TEST(VpnSetup, OnlyPlainFileNamesAreAccepted) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"office.ovpn", true},
        {"client-1_key.pem", true},
        {"証明書.crt", true},
        {"with space.conf", true},
        {"a.b.c", true},
        {"", false},
        {"..", false},
        {"../x.ovpn", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"a..b", false},
        {".hidden", false},
        {"-rf", false},
        {"--config", false},
        {"tab\there", false},
        {"nl\n", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        {"c1\xc2\x85", false},
        {"bad\xff", false},
    };
    for (const auto& c : cases) {
        if (c.plain) {
            EXPECT_NO_THROW(vesk::vpn::require_plain_file_name(c.name)) << c.name;
        } else {
            EXPECT_THROW(vesk::vpn::require_plain_file_name(c.name), vesk::Error) << c.name;
        }
    }
}

}  // namespace
}  // namespace setup_test
