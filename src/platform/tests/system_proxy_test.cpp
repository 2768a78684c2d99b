#include "tamberlow/platform/system_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include <gtest/gtest.h>

namespace tamberlow::platform {
namespace {

template <class T>
T wait(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

TEST(SystemProxyManager, ReportsAnOwnershipRecordItCannotPutBack) {
  const auto root =
      std::filesystem::temp_directory_path() / ("system-proxy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto manager = SystemProxyManager::create(traffic_storage::DataPaths::make(root));
  EXPECT_EQ(manager->state_file(), root / "system-proxy-state.json");

  auto none = wait(manager->recover_on_startup());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(wait(manager->status()).owned);

  std::ofstream(manager->state_file()) << "{}";
  auto found = wait(manager->recover_on_startup());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "system proxy takeover is not supported on this platform");
  const auto status = wait(manager->status());
  EXPECT_TRUE(status.owned);
  EXPECT_FALSE(status.supported);
  EXPECT_FALSE(status.current_http.has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tamberlow::platform
