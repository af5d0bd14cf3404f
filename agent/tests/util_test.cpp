/*
 * Tests utility helpers: strict string-to-int parsing, reading whole files, bounded reading of the
 * agent's own small files with trailing newlines trimmed, and removing files left behind by
 * replacing writes.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace plovex {
namespace {

// Leading whitespace and a sign are allowed; the digits must be followed by the end or a newline,
// and anything after that newline is ignored. Other trailing text, a decimal, overflow or an
// embedded NUL give INT_MIN with errno set; empty text or a lone newline give 0.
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
    // The content comes back byte for byte, embedded NUL included.
    EXPECT_EQ(ReadFile(path), std::string("a\0b\nc", 5));
    std::remove(path.c_str());
    // A missing file reads as an empty string.
    EXPECT_EQ(ReadFile(path), "");
}

void WriteRaw(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// With a bound of 8, trailing newlines are removed and never count against it. Any other byte past
// the bound sets longer and the text is cut there: "U1" + 300 newlines + "x" keeps its first 8
// bytes, "U1" + 6 newlines, which trim to "U1". A carriage return is kept.
TEST(ReadOwnFileTrimmed, LineEndsAtTheEndDoNotCountAgainstTheBound) {
    const std::string path = ::testing::TempDir() + "trimmed_test";
    const std::string bound(8, 'a');
    struct Case {
        std::string content;
        std::string text;
        bool longer;
    } cases[] = {
        {"U1\n", "U1", false},
        {"U1\n\n", "U1", false},
        {"U1" + std::string(300, '\n'), "U1", false},
        {"U1" + std::string(100000, '\n'), "U1", false},
        {bound + std::string(5000, '\n'), bound, false},
        {"U1\n\nx\n", "U1\n\nx", false},
        {"U1" + std::string(300, '\n') + "x", "U1", true},
        {bound + "b", bound, true},
        {bound + "\nb\n", bound, true},
        {"U1\r\n", "U1\r", false},
        {std::string(5000, '\n'), "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        WriteRaw(path, c.content);
        // Starting with values opposite to those expected proves the call assigns both outputs.
        std::string text = "stale";
        bool longer = !c.longer;
        EXPECT_EQ(ReadOwnFileTrimmed(path, text, bound.size(), longer), OwnFile::kRegular);
        EXPECT_EQ(text, c.text) << c.content.size() << " bytes";
        EXPECT_EQ(longer, c.longer) << c.content.size() << " bytes";
    }
    std::remove(path.c_str());
    std::string text;
    bool longer = false;
    // A path that does not exist reports kAbsent.
    EXPECT_EQ(ReadOwnFileTrimmed(path, text, 8, longer), OwnFile::kAbsent);
}

// A leftover is named "." + an own file's name + ".plovex-new." + exactly six letters or digits,
// and only such names are removed. A missing leading dot, five or seven characters, a hyphen,
// another base name or none at all keep the file.
TEST(RemoveReplacingLeftovers, RemovesOnlyTheNewFilesOfReplacingWrites) {
    const std::string dir = ::testing::TempDir() + "leftovers_test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    // A write of each own file, its new file kept as a cut write leaves it.
    const std::string own[] = {"agent.pid", "job_x.pid"};
    std::set<std::string> left;
    for (const auto& name : own) {
        // The listing after each write shows the replacing write leaves only its target name in
        // the directory.
        ASSERT_TRUE(WriteFileReplacing(dir + "/" + name, "1\n"));
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            left.insert(entry.path().filename());
        }
    }
    EXPECT_EQ(left, (std::set<std::string>{"agent.pid", "job_x.pid"}));
    const std::string cut[] = {".agent.pid.plovex-new.Ab12Cd", ".job_x.pid.plovex-new.000000"};
    // Names an operator, or another program, may well give files there.
    const std::string kept[] = {
        "agent.pid.backup",
        "agent.pid.old123",
        "job_x.pid.Ab12Cd",
        ".agent.pid.Ab12Cd",
        ".agent.pid.plovex-new.Ab12C",
        ".agent.pid.plovex-new.Ab12Cde",
        ".agent.pid.plovex-new.Ab-2Cd",
        "agent.pid.plovex-new.Ab12Cd",
        ".other.pid.plovex-new.Ab12Cd",
        ".plovex-new.Ab12Cd",
    };
    for (const auto& name : cut) WriteRaw(dir + "/" + name, "1\n");
    for (const auto& name : kept) WriteRaw(dir + "/" + name, "1\n");
    RemoveReplacingLeftovers(
        dir, [](std::string_view name) { return name == "agent.pid" || name == "job_x.pid"; });
    std::set<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        after.insert(entry.path().filename());
    }
    std::set<std::string> want(std::begin(kept), std::end(kept));
    want.insert({"agent.pid", "job_x.pid"});
    EXPECT_EQ(after, want);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plovex
