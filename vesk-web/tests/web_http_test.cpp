#include <gtest/gtest.h>

#include "web/capacity.h"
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

// A body buffer is charged at its capacity; the block a string of it asks
// for is one byte more. Past 16 KiB the allocator's sizes are 2^k times 1,
// 1.25, 1.5 and 1.75; a block a byte over one took the next (a 16 KiB frame
// held 20 KiB, a 2 MiB form 2.5 MiB). Each block here is such a size, at
// least twice the last, and the least that holds what is needed.
TEST(KeptBuffer, GrowsInBlocksTheAllocatorHands) {
    struct Case {
        std::size_t have, need, block;
    } cases[] = {
        {15, 100, 112},                   // small sizes go by 16
        {15, 16384, 20480},               // a DATA frame
        {20479, 20480 + 16384, 40960},    // doubled
        {40959, 40960 + 65535, 114688},   // more than double needed: 1.75 x 64 KiB
        {15, 65535, 65536},               // an HTTP/1.1 piece of 64 KiB less one
        {15, 2097152, 2621440},           // a form as large as a route takes
        {2621439, 2621439 + 1, 5242880},  // past it: doubled
    };
    for (const auto& c : cases)
        EXPECT_EQ(grown_capacity(c.have, c.need) + 1, c.block) << c.have << " " << c.need;
}

}  // namespace
}  // namespace web_http_test
