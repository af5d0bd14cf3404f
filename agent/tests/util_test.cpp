#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

namespace plovex {
namespace {

TEST(StoiSafe, AcceptsOnlyEndOrNewlineAfterDigits) {
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {"1234\n", 1234},
        {"1234", 1234},
        {"  -42\n", -42},
        {"+7", 7},
        {"12\nxyz", 12},
        {"12x", INT_MIN},
        {"abc", INT_MIN},
        {"", 0},
        {"12.5", INT_MIN},
        {"12 ", INT_MIN},
        {"\n", 0},
        {" ", INT_MIN},
        {"99999999999", INT_MIN},
        {std::string("5\0", 2), INT_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stoi_safe(c.text), c.want) << '"' << c.text << '"';
        if (c.want == INT_MIN) {
            EXPECT_NE(errno, 0) << c.text;
        }
    }
}

TEST(ReadFile, WholeContentOrEmpty) {
    std::string path = ::testing::TempDir() + "readfile_test";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string("a\0b\nc", 5);
    }
    EXPECT_EQ(ReadFile(path), std::string("a\0b\nc", 5));
    std::remove(path.c_str());
    EXPECT_EQ(ReadFile(path), "");
}

}  // namespace
}  // namespace plovex
