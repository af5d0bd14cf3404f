/*
 * Checks that the linked Version() returns the project version.
 */
#include <gtest/gtest.h>

namespace plovex {
const char* Version();
}

TEST(Version, IsTheProjectVersion) { EXPECT_STREQ(plovex::Version(), "1.7.0"); }
