#include "web/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "../descriptors_taken.h"
#include "../run_task.h"

namespace static_files_test {
namespace {

using namespace vesk::web;
using vesk::testing::run_task;
namespace fs = std::filesystem;

TEST(StaticFiles, RelativePath) {
    struct Case {
        std::string rest;
        std::optional<std::string> rel;
    } cases[] = {
        {"", ""},
        {"/", ""},
        {"/common/css/main.css", "common/css/main.css"},
        {"//a//b/./c", "a/b/c"},
        {"/a%20b.txt", "a b.txt"},
        {"/%E3%81%82.png", "\xe3\x81\x82.png"},
        {"/../etc/passwd", std::nullopt},
        {"/a/../b", std::nullopt},
        {"/%2e%2e/etc/passwd", std::nullopt},
        {"/%2E%2E", std::nullopt},
        {"/.%2e/x", std::nullopt},
        {"/a%2fb", std::nullopt},
        {"/a%2Fb", std::nullopt},
        {"/a%5cb", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/a%00.css", std::nullopt},
        {"/...", "..."},
        {"/..a", "..a"},
    };
    for (const auto& c : cases) EXPECT_EQ(static_relative_path(c.rest), c.rel) << c.rest;
}

class StaticDirs : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("static-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(custom / "common/css");
        fs::create_directories(defaults / "common/css");
        fs::create_directories(defaults / "img/sub");
        fs::create_directories(defaults / "empty");
        fs::create_directories(root / "outside");
        write(custom / "common/css/main.css", "custom css");
        write(defaults / "common/css/main.css", "default css");
        write(defaults / "common/css/other.css", "other css");
        write(defaults / "img/logo.svg", "<svg/>");
        write(defaults / "img/sub/index.html", "<p>index</p>");
        write(root / "outside/secret.txt", "secret");
        fs::create_symlink(root / "outside", defaults / "out");
        fs::create_symlink(root / "outside/secret.txt", defaults / "secret.txt");
        fs::create_symlink("../img/logo.svg", defaults / "common/logo.svg");
        service = static_files({custom.string(), defaults.string()});
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

    Response get(std::string path, http::verb method = http::verb::get) {
        Request req;
        req.method = method;
        req.path = std::move(path);
        return run_task(io, service(req));
    }

    // The body, whichever way the answer holds it.
    std::string text(Response& r) {
        if (r.shared_body) return *r.shared_body;
        if (!r.pieces) return r.body;
        std::string out;
        while (auto piece = run_task(io, r.pieces->next_chunk())) out += *piece;
        return out;
    }

    boost::asio::io_context io;
    fs::path root;
    fs::path custom =
        fs::temp_directory_path() / ("static-test-" + std::to_string(::getpid())) / "custom";
    fs::path defaults =
        fs::temp_directory_path() / ("static-test-" + std::to_string(::getpid())) / "default";
    Handler service;
};

TEST_F(StaticDirs, ServesFromFirstDirectoryThatHoldsTheFile) {
    struct Case {
        std::string path;
        unsigned status;
        std::string body;
        std::string type;
    } cases[] = {
        {"/static/common/css/main.css", 200, "custom css", "text/css"},
        {"/static/common/css/other.css", 200, "other css", "text/css"},
        {"/static/img/logo.svg", 200, "<svg/>", "image/svg+xml"},
        {"/static/img/sub", 200, "<p>index</p>", "text/html"},
        {"/static/img/sub/", 200, "<p>index</p>", "text/html"},
        {"/static/common/logo.svg", 200, "<svg/>", "image/svg+xml"},  // link inside the base
        {"/static/missing.css", 404, "", ""},
        {"/static/empty", 404, "", ""},
        {"/static/out/secret.txt", 404, "", ""},
        {"/static/secret.txt", 404, "", ""},
        {"/static/../outside/secret.txt", 404, "", ""},
        {"/static/%2e%2e/outside/secret.txt", 404, "", ""},
        {"/static/img%2flogo.svg", 404, "", ""},
        {"/static/img/logo.svg%00", 404, "", ""},
    };
    for (const auto& c : cases) {
        Response r = get(c.path);
        EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << c.path;
        EXPECT_EQ(text(r), c.body) << c.path;
        EXPECT_EQ(std::string(r.headers[http::field::content_type]), c.type) << c.path;
    }
}

TEST_F(StaticDirs, MethodsAndHead) {
    Response head = get("/static/common/css/other.css", http::verb::head);
    EXPECT_EQ(head.status, http::status::ok);
    EXPECT_EQ(text(head), "other css");
    EXPECT_EQ(head.headers[http::field::content_type], "text/css");
    for (auto m : {http::verb::post, http::verb::put, http::verb::delete_})
        EXPECT_EQ(get("/static/common/css/other.css", m).status, http::status::method_not_allowed);
}

// Files are kept in memory once served: every change on disk shows in the
// very next request.
TEST_F(StaticDirs, ChangesShowInTheNextRequest) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string path;
        unsigned status;
        std::string body;
    } cases[] = {
        // First, while nothing else is watched: only the file's own watch sees this.
        {"changed through the link that served it",
         [&] { write(defaults / "img/logo.svg", "<linked/>"); }, "/static/common/logo.svg", 200,
         "<linked/>"},
        {"rewritten in place",
         [&] { std::ofstream(defaults / "common/css/other.css", std::ios::in) << "OTHER"; },
         "/static/common/css/other.css", 200, "OTHER css"},
        {"replaced by a rename",
         [&] {
             write(defaults / "img/new.svg", "<new/>");
             fs::rename(defaults / "img/new.svg", defaults / "img/logo.svg");
         },
         "/static/img/logo.svg", 200, "<new/>"},
        {"index of a directory", [&] { write(defaults / "img/sub/index.html", "<p>new</p>"); },
         "/static/img/sub", 200, "<p>new</p>"},
        {"customisation added", [&] { write(custom / "common/css/other.css", "custom other"); },
         "/static/common/css/other.css", 200, "custom other"},
        {"customisation removed", [&] { fs::remove_all(custom); }, "/static/common/css/main.css",
         200, "default css"},
        {"customisation directory made anew",
         [&] {
             fs::create_directories(custom / "common/css");
             write(custom / "common/css/main.css", "custom again");
         },
         "/static/common/css/main.css", 200, "custom again"},
        {"deleted", [&] { fs::remove(defaults / "img/logo.svg"); }, "/static/img/logo.svg", 404,
         ""},
    };
    for (const auto& c : cases) {
        // Served once (and again, from memory) before the change.
        get(c.path);
        get(c.path);
        c.change();
        Response r = get(c.path);
        EXPECT_EQ(static_cast<unsigned>(r.status), c.status) << c.what;
        if (c.status == 200) {
            EXPECT_EQ(text(r), c.body) << c.what;
        }
    }
}

// An answer of a kept file is the cache's own copy; a file too large to keep
// is read a piece at a time as the transport asks, never whole.
TEST_F(StaticDirs, KeptFilesAreSharedLargeOnesReadInPieces) {
    // Any change below the watched directories (the temporary directory's
    // other users included) empties the cache: asked again until kept.
    bool kept = false;
    for (int i = 0; i < 200 && !kept; ++i) {
        auto r = get("/static/common/css/other.css");
        ASSERT_TRUE(r.shared_body);
        kept = r.shared_body.use_count() >= 2;  // the cache holds it too
    }
    EXPECT_TRUE(kept);
    std::string content(300 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    write(defaults / "large.bin", content);
    for (int round = 0; round < 2; ++round) {
        auto r = get("/static/large.bin");
        ASSERT_TRUE(r.pieces);
        EXPECT_FALSE(r.shared_body);
        EXPECT_EQ(r.pieces_size, content.size());
        std::string got;
        int pieces = 0;
        while (auto piece = run_task(r.pieces->next_chunk())) {
            EXPECT_LE(piece->size(), 64u * 1024);
            got += *piece;
            ++pieces;
        }
        EXPECT_GT(pieces, 1);
        EXPECT_TRUE(got == content);
    }
}

TEST_F(StaticDirs, FileChangedWhileSentFailsItsAnswer) {
    write(defaults / "large.bin", std::string(300 * 1024, 'a'));
    auto r = get("/static/large.bin");
    ASSERT_TRUE(r.pieces);
    EXPECT_TRUE(run_task(r.pieces->next_chunk()));
    write(defaults / "large.bin", std::string(100 * 1024, 'b'));
    EXPECT_THROW(run_task(r.pieces->next_chunk()), std::exception);
}

// A server out of descriptors cannot tell whether a file is there: it says
// to come back later, never that the file is missing (a page would take the
// 404 as the file's answer) or changed (a download cut for want of a
// descriptor blamed the file).
// Without a descriptor, a page's file and a download under way wait for one
// a while: connections closed to make room free theirs moments later. When
// none comes, the file is answered 503 (not 404) and the download cut as short
// of descriptors (not as changed).
TEST_F(StaticDirs, NoDescriptorLeftIsWaitedForThenNeitherAMissingNorAChangedFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write(defaults / "large.bin", std::string(300 * 1024, 'a'));
    auto with_no_descriptor_left = [this] {
        auto large = get("/static/large.bin");
        if (!large.pieces || !run_task(io, large.pieces->next_chunk())) ::_exit(1);
        auto page_file = [this]() -> std::string {
            auto small = get("/static/common/css/other.css");
            if (small.status == http::status::ok && text(small) == "other css") return "";
            return std::to_string(static_cast<int>(small.status)) + " " +
                   std::string(small.headers[http::field::retry_after]);
        };
        auto next_piece = [this, &large]() -> std::string {
            try {
                return run_task(io, large.pieces->next_chunk()) ? "" : "no piece";
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        if (int wrong = vesk::testing::shortage_cases(io, 4, page_file, "503 2"))
            ::_exit(1 + wrong);
        int wrong = vesk::testing::shortage_cases(io, 4, next_piece,
                                                  "could not open the file: Too many open files");
        ::_exit(wrong ? 10 + wrong : 0);
    };
    EXPECT_EXIT(with_no_descriptor_left(), ::testing::ExitedWithCode(0), "");
}

// A customised file that cannot be opened for a shortage is not a miss: the
// default file in its place would be served, and kept for every later
// request. With two descriptors left, the customisation's directory (served
// through its index.html, which needs a third) runs short where the default
// directory's plain file would open.
TEST_F(StaticDirs, ACustomisedFileShortOfDescriptorsDoesNotFallThroughToTheDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::create_directories(custom / "page");
    write(custom / "page/index.html", "custom page");
    write(defaults / "page", "default page");
    auto answer = [this] {
        auto r = get("/static/page");
        return std::to_string(static_cast<int>(r.status)) + " " +
               std::string(r.headers[http::field::retry_after]) + " " + text(r);
    };
    auto with_two_descriptors_left = [&] {
        // The blocking pool's threads are started before the shortage.
        if (get("/static/img/logo.svg").status != http::status::ok) ::_exit(1);
        vesk::testing::DescriptorsTaken descriptors(io);
        descriptors.take_all(0, 2);
        descriptors.join();
        auto short_of = answer();
        descriptors.take_all(0, 256);
        descriptors.join();
        auto after = answer();
        std::fprintf(stderr, "[%s] [%s]\n", short_of.c_str(), after.c_str());
        ::_exit(short_of == "503 2 " && after == "200  custom page" ? 0 : 2);
    };
    EXPECT_EXIT(with_two_descriptors_left(), ::testing::ExitedWithCode(0), "");
}

TEST(StaticFiles, ContentTypes) {
    struct Case {
        std::string name, type;
    } cases[] = {{"a.css", "text/css"},
                 {"x/b.JS", "text/javascript"},
                 {"i.png", "image/png"},
                 {"f.woff2", "font/woff2"},
                 {"index.html", "text/html"},
                 {"noext", "application/octet-stream"},
                 {"dir.d/file", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace static_files_test
