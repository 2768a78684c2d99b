#include "tamberlow/proxy_core/script_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"

namespace tamberlow::proxy_core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A writer over a real store, whose saves the test can hold up and count.
class ScriptStateWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tamberlow-script-state-" + std::to_string(getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root_));
    ASSERT_TRUE(storage) << storage.error().to_string();
    storage_ = *storage;
    thread_ = std::thread([this] { io_.run(); });
    previous_sink_ = common::log::set_sink(log_);
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
    common::log::set_sink(previous_sink_);
    std::filesystem::remove_all(root_);
  }

  std::shared_ptr<ScriptStateWriter> writer(ScriptStateWriter::Save save) {
    return std::make_shared<ScriptStateWriter>(state_, std::move(save), io_.get_executor(),
                                               blocking_, tasks_);
  }
  // Saves into the store and remembers each value it was given.
  ScriptStateWriter::Save storing() {
    return [this](const json& value) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mutex_);
        written_.push_back(value);
      }
      auto saved = traffic_storage::save_script_shared_state(*storage_, value);
      if (!saved) return std::unexpected(saved.error().to_string());
      return {};
    };
  }
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tasks_->load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(tasks_->load(), 0u);
  }
  std::vector<json> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  json stored() { return traffic_storage::get_script_shared_state(*storage_).value_or(json()); }

  std::filesystem::path root_;
  std::optional<traffic_storage::Storage> storage_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<common::BlockingPool> blocking_ = std::make_shared<common::BlockingPool>(4);
  std::shared_ptr<std::atomic<std::uint32_t>> tasks_ =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<SharedValue<json>> state_ = std::make_shared<SharedValue<json>>(json{{"n", 0}});
  std::shared_ptr<common::log::MemorySink> log_ = std::make_shared<common::log::MemorySink>();
  std::shared_ptr<common::log::Sink> previous_sink_;
  std::mutex mutex_;
  std::vector<json> written_;
};

TEST_F(ScriptStateWriterTest, AnEqualValueWritesNothingAndAChangeIsStoredOnce) {
  auto w = writer(storing());
  w->apply(json{{"n", 0}});
  wait_idle();
  EXPECT_TRUE(written().empty());
  w->apply(json{{"n", 1}});
  wait_idle();
  EXPECT_EQ(written(), std::vector<json>{json({{"n", 1}})});
  EXPECT_EQ(stored(), json({{"n", 1}}));
}

TEST_F(ScriptStateWriterTest, ChangesDuringAHeldWriteEndStoredAsMemoryHoldsThem) {
  std::promise<void> first_started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto store = storing();
  bool first = true;
  // The first write waits until the later changes are in memory: written naively, it would
  // land after them and leave the store with the older value.
  auto w = writer([&, store, released](const json& value) {
    if (std::exchange(first, false)) {
      first_started.set_value();
      released.wait();
    }
    return store(value);
  });
  w->apply(json{{"n", 1}});
  first_started.get_future().wait();
  w->apply(json{{"n", 2}});
  w->apply(json{{"n", 3}});
  release.set_value();
  wait_idle();
  EXPECT_EQ(state_->snapshot(), json({{"n", 3}}));
  EXPECT_EQ(stored(), json({{"n", 3}}));
  // The two changes that came during the first write were folded into one more.
  EXPECT_EQ(written(), (std::vector<json>{json({{"n", 1}}), json({{"n", 3}})}));
}

TEST_F(ScriptStateWriterTest, AFailedWriteIsLoggedAndMemoryKeepsTheValue) {
  auto w = writer([](const json&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("disk full"));
  });
  w->apply(json{{"n", 7}});
  wait_idle();
  EXPECT_EQ(state_->snapshot(), json({{"n", 7}}));
  bool logged = false;
  for (const auto& record : log_->records()) {
    if (record.message == "failed to persist script shared state") {
      logged = record.fields == decltype(record.fields){{"error", "disk full"}};
    }
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tamberlow::proxy_core
