#include "tamberlow/common/log.hpp"

#include <gtest/gtest.h>

namespace tamberlow::common::log {
namespace {

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool passes;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, LongestMatchingPrefixDecides) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.filter);
  ASSERT_TRUE(filter.has_value()) << c.filter;
  EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.filter << " " << c.target;
}

constexpr const char* kDefault = "info,tamberlow_desktop=debug,traffic_storage=debug";

INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(FilterCase{kDefault, Level::Info, "traffic_storage::storage", true},
                      FilterCase{kDefault, Level::Debug, "tamberlow_desktop_lib::maintenance",
                                 true},
                      FilterCase{kDefault, Level::Debug, "composer::executor", false},
                      FilterCase{kDefault, Level::Trace, "traffic_storage", false},
                      FilterCase{"warn,proxy_core=trace,proxy_core::engine=error", Level::Warn,
                                 "proxy_core::engine", false},
                      FilterCase{"warn,proxy_core=trace,proxy_core::engine=error", Level::Trace,
                                 "proxy_core::upstream", true},
                      FilterCase{"", Level::Warn, "anything", false},
                      FilterCase{"", Level::Error, "anything", true}));

TEST(FilterParse, RefusesTheWholeListWhenOneDirectiveIsBad) {
  EXPECT_FALSE(Filter::parse("info,proxy_core=loud").has_value());
  EXPECT_FALSE(Filter::parse("verbose").has_value());
  EXPECT_FALSE(Filter::parse("=debug").has_value());
  EXPECT_EQ(Filter::parse("error,a=debug,b=warn")->most_verbose(), Level::Debug);
}

TEST(Sink, EventsReachTheInstalledSinkOnlyWhenEnabled) {
  auto sink = std::make_shared<MemorySink>(Level::Info);
  auto previous = set_sink(sink);
  debug("proxy_core::engine", "connection closed");
  warn("proxy_core::engine", "proxy accept failed", {{"error", "reset"}, {"port", 9090}});
  set_sink(previous);
  info("proxy_core::engine", "after uninstall");

  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "proxy accept failed");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[1].first, "port");
  EXPECT_EQ(records[0].fields[1].second, "9090");
}

}  // namespace
}  // namespace tamberlow::common::log
