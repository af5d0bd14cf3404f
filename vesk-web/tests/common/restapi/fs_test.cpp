/*
 * These tests cover REST token storage: parsing and writing the JSON of a token file, validating
 * token strings, generating random ids, and the asynchronous read, list, write and delete
 * functions working on a real directory. The two run overloads drive an awaitable on a fresh
 * io_context and rethrow its failure, and error_of turns any std::exception into its message. The
 * TokenDir fixture gives each test its own directory made by mkdtemp and removes it afterwards.
 */
#include "common/restapi/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "../../descriptors_taken.h"
#include "../../run_task.h"

namespace fs_test {
namespace {

using namespace vesk::common::restapi;
using namespace vesk::common::restapi::fs;
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using P = TokenPermission;

// The completion handler stores both the error and the value. The error is rethrown first, so *out
// is read only after the task succeeded.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::exception_ptr err;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        err = e;
        out = std::move(v);
    });
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

void run(asio::awaitable<void> task) {
    asio::io_context io;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { err = e; });
    io.run();
    if (err) std::rethrow_exception(err);
}

// Unlike the reader tests' helper, this one catches every std::exception, including ApiError and
// OS errors.
std::string error_of(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, and dir_ copies
// the result. put's temporary ofstream closes at the end of its statement, so the content is on
// disk before the next call.
class TokenDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vesk-tokens-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { stdfs::remove_all(dir_); }
    void put(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/" + name) << content;
    }
    std::string dir_;
};

// Missing or null permissions mean {Admin}, while an empty list means none. Duplicates are kept,
// unknown members are ignored, and names are case-sensitive. A duplicate key, a wrong type, a
// non-object, trailing text, empty input and invalid UTF-8 are refused. Refusals are matched by
// substring of the message.
TEST(TokenFile, Contents) {
    struct Case {
        const char* content;
        std::vector<P> permissions;
        const char* error;  // substring of the failure, or nullptr
    };
    const Case cases[] = {
        {R"({"permissions":["Admin","SwuView"]})", {P::Admin, P::SwuView}, nullptr},
        {" { \"permissions\" : [ \"NetworkView\" , \"NetworkView\" ] } \n",
         {P::NetworkView, P::NetworkView},
         nullptr},
        {R"({})", {P::Admin}, nullptr},
        {R"({"permissions":null})", {P::Admin}, nullptr},
        {R"({"permissions":[]})", {}, nullptr},
        {R"({"permissions":["Admin"],"comment":"x"})", {P::Admin}, nullptr},
        {R"({"permissions":["admin"]})",
         {},
         "unknown variant `admin`, expected one of `VeskWebRestart`, `Admin`, `ContainerAdmin`, "
         "`ContainerView`, `Custom`, `NetworkAdmin`, `NetworkView`, `Poweroff`, `Reboot`, "
         "`ResetDefault`, `SmsView`, `SmsSend`, `SwuInstall`, `SwuView`, `TimeAdmin`, "
         "`TimeView`, `VpnAdmin`"},
        {R"({"permissions":["Admin"],"permissions":[]})", {}, "duplicate field `permissions`"},
        {R"({"permissions":"Admin"})", {}, "invalid type"},
        {R"([])", {}, "RestApiDeserializeToken"},
        {R"({"permissions":[]} x)", {}, "line 1"},
        {"", {}, "line 1"},
        {"{\"permissions\":[\"Adm\xff\"]}", {}, "line 1"},
    };
    for (const auto& c : cases) {
        if (!c.error) {
            EXPECT_EQ(parse_token_file(c.content), c.permissions) << c.content;
        } else {
            EXPECT_NE(error_of([&] { parse_token_file(c.content); }).find(c.error),
                      std::string::npos)
                << c.content << " -> " << error_of([&] { parse_token_file(c.content); });
        }
    }
}

TEST(TokenFile, WrittenCompactly) {
    // Permissions keep their given order and are written without spaces.
    EXPECT_EQ(token_file_content({P::SwuView, P::Admin}), R"({"permissions":["SwuView","Admin"]})");
    EXPECT_EQ(token_file_content({}), R"({"permissions":[]})");
    EXPECT_EQ(debug_string({"a", {P::Admin, P::SwuView}}),
              R"(RestApiToken { token_id: "a", permissions: [Admin, SwuView] })");
}

// Empty strings, anything with '.' or '/', and control characters such as newline, DEL and tab are
// refused. Spaces and non-ASCII UTF-8 are accepted.
TEST(TokenString, Rule) {
    for (const char* bad : {"", "../x", "a.b", "a/b", ".", "a\nb", "a\x7f", "a\tb"})
        EXPECT_EQ(error_of([&] { validate_token_string(std::string(bad)); }),
                  "Invalid token string")
            << bad;
    // The explicit length keeps the NUL, which a plain C string literal would treat as its end.
    std::string nul("a\0b", 3);
    EXPECT_EQ(error_of([&] { validate_token_string(nul); }), "Invalid token string");
    for (const char* ok : {"abc", "0b6f4c1e-3f0e-4a52-9c7e-1d2f3a4b5c6d", "a b", "\xe3\x81\x82"})
        EXPECT_EQ(error_of([&] { validate_token_string(ok); }), "no error") << ok;
}

// Each id has 36 characters: lowercase hex with hyphens at 8, 13 18 and 23. The version digit at
// 14 is '4', and the digit at 19 is one of 8, 9, a or b. Fifty draws must all differ.
TEST(TokenId, RandomVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto id = new_token_id();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) &&
                            !std::isupper(static_cast<unsigned char>(id[k])))
                    << id;
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// A token id maps to "<id>.token" in the directory. Names that fail validation are refused before
// the disk is touched. A directory named like a token gives the OS error text rather than "No such
// token".
TEST_F(TokenDir, ReadsOneToken) {
    put("a.token", R"({"permissions":["TimeView"]})");
    EXPECT_EQ(run(fs::read_token("a", dir_)), (RestApiToken{"a", {P::TimeView}}));
    EXPECT_EQ(error_of([&] { run(fs::read_token("b", dir_)); }), "No such token");
    EXPECT_EQ(error_of([&] { run(fs::read_token("../a", dir_)); }), "Invalid token string");
    EXPECT_EQ(error_of([&] { run(fs::read_token("", dir_)); }), "Invalid token string");
    stdfs::create_directory(dir_ + "/c.token");
    EXPECT_NE(error_of([&] { run(fs::read_token("c", dir_)); }).find("os error"),
              std::string::npos);
}

// A right token read while descriptors are short for a moment is read once
// they are back, not refused as missing; when none come back, the failure is
// the shortage.
TEST_F(TokenDir, NoDescriptorLeftIsWaitedForThenTheOsError) {
    // Under the threadsafe style, gtest re-runs the test binary for the child, and the lambda
    // reports only through its exit status. Exit 9 means the first, ordinary read failed;
    // otherwise the status is whatever shortage_cases returns.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    put("a.token", R"({"permissions":["TimeView"]})");
    auto with_no_descriptor_left = [this] {
        asio::io_context io;
        if (vesk::testing::run_task(io, fs::read_token("a", dir_)).permissions.size() != 1)
            ::_exit(9);
        ::_exit(vesk::testing::shortage_cases(
            io, 4,
            [&] {
                auto wrong = error_of([&] {
                    if (vesk::testing::run_task(io, fs::read_token("a", dir_)) !=
                        RestApiToken{"a", {P::TimeView}})
                        throw std::runtime_error("another token");
                });
                // An empty string signals that this attempt read the right token.
                return wrong == "no error" ? "" : wrong;
            },
            "Too many open files (os error 24)"));
    };
    EXPECT_EXIT(with_no_descriptor_left(), ::testing::ExitedWithCode(0), "");
}

// Only files named "<non-empty id>.token" that parse are listed. Other names, bad JSON and
// directories are skipped without error, and a missing directory gives an empty list.
TEST_F(TokenDir, ListsOnlyReadableTokenFiles) {
    put("a.token", R"({"permissions":["Admin"]})");
    put("notes.txt", "{}");
    put("b.token.bak", "{}");
    put(".token", "{}");
    put("bad.token", "{");
    stdfs::create_directory(dir_ + "/c.token");
    auto tokens = run(fs::list_tokens(dir_));
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0], (RestApiToken{"a", {P::Admin}}));
    EXPECT_TRUE(run(fs::list_tokens(dir_ + "/missing")).empty());
}

// The helper script is missing here, so the write reports its failure, but
// the file is already in place, private to the server.
TEST_F(TokenDir, WritesPrivateFileWhole) {
    // Missing parent directories are created. The checks below require mode 0700 on the directory,
    // 0600 on the file, the whole content, and no other entry left behind. An invalid id is
    // refused before anything is written.
    std::string dir = dir_ + "/sub/tokens";
    EXPECT_NE(error_of([&] {
                  run(fs::write_token(dir, {"t1", {P::SwuView, P::Admin}}));
              }),
              "no error");
    std::ifstream in(dir + "/t1.token");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, R"({"permissions":["SwuView","Admin"]})");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/t1.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()), 1);
    EXPECT_EQ(error_of([&] { run(fs::write_token(dir, {"x.y", {}})); }), "Invalid token string");
    EXPECT_FALSE(stdfs::exists(dir + "/x.y.token"));
}

// Both refusals happen without any file in place, and the invalid name is rejected before any
// lookup.
TEST_F(TokenDir, DeleteOfMissingTokenTouchesNothing) {
    EXPECT_EQ(error_of([&] { run(fs::delete_token("nope", dir_)); }), "No such token");
    EXPECT_EQ(error_of([&] { run(fs::delete_token("a.b", dir_)); }), "Invalid token string");
}

}  // namespace
}  // namespace fs_test
