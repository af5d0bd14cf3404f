#include <gtest/gtest.h>

#include "web/http.h"

namespace web_http_test {
namespace {

using namespace vesk::web;

class Chunks : public BodySource {
public:
    explicit Chunks(std::vector<std::string> c) : chunks_(std::move(c)) {}
    Task<std::optional<std::string>> next_chunk() override {
        if (i_ == chunks_.size()) co_return std::nullopt;
        co_return chunks_[i_++];
    }

private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0;
};

std::string read(Request& r) {
    asio::io_context io;
    std::string out;
    std::exception_ptr err;
    asio::co_spawn(io, r.read_body(), [&](std::exception_ptr e, std::string s) {
        err = e;
        out = std::move(s);
    });
    io.run();
    if (err) std::rethrow_exception(err);
    return out;
}

TEST(RequestBody, LimitIsInclusiveAndRefusesBeyond) {
    Request r;
    r.body_limit = 6;
    r.body = std::make_shared<Chunks>(std::vector<std::string>{"abc", "def"});
    EXPECT_EQ(read(r), "abcdef");
    r.body_limit = 5;
    r.body = std::make_shared<Chunks>(std::vector<std::string>{"abc", "def"});
    EXPECT_THROW(read(r), BodyTooLarge);
}

}  // namespace
}  // namespace web_http_test
