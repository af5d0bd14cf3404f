#include "log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

TEST(Logger, OneLoggerPerTargetWritingToTheDefaultSinks) {
    std::ostringstream out;
    auto previous = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));

    auto a = vesk::logger("vesk_web::test_log_target");
    EXPECT_EQ(a, vesk::logger("vesk_web::test_log_target"));
    EXPECT_NE(a, vesk::logger("vesk_web::test_log_other"));
    a->set_pattern("%n:%v");
    a->error("hello");
    EXPECT_EQ(out.str(), "vesk_web::test_log_target:hello\n");

    spdlog::drop("vesk_web::test_log_target");
    spdlog::drop("vesk_web::test_log_other");
    spdlog::set_default_logger(previous);
}
