#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "state_fixture.hpp"
#include "tamberlow/commands/capture.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::commands {
namespace {

using namespace std::chrono_literals;
namespace log = common::log;

// The forwarder between a broadcast this test drives by hand and a recording page.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = desktop::testing::fresh_root("tamberlow-forwarder");
    auto opened = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root_));
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
    auto session = storage_->create_session("forwarded");
    ASSERT_TRUE(session) << session.error().to_string();
    session_id_ = session->id;
    previous_sink_ = log::set_sink(log_);
  }
  void TearDown() override {
    broadcast_.reset();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(60s), std::future_status::ready);
    }
    work_.reset();
    io_.stop();
    thread_.join();
    log::set_sink(previous_sink_);
    storage_.reset();
    std::filesystem::remove_all(root_);
  }

  common::Uuid save(std::uint64_t sequence) {
    traffic_model::RequestRecord request;
    request.method = "GET";
    request.scheme = "http";
    request.host = "origin.test";
    request.port = 80;
    request.path = "/item/" + std::to_string(sequence);
    request.http_version = "HTTP/1.1";
    auto exchange = traffic_model::TrafficExchange::create(session_id_, sequence,
                                                           std::move(request), storage_->now());
    auto saved = storage_->save_exchange(exchange);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return exchange.id;
  }

  std::string row(const common::Uuid& id) {
    auto summary = traffic_storage::get_exchange_summary(*storage_, id);
    EXPECT_TRUE(summary) << summary.error().to_string();
    return summary ? traffic_storage::serialize_exchange_summary(*summary) : "";
  }

  void start() {
    done_ =
        boost::asio::co_spawn(io_, forward_traffic_events(outbox_, *storage_, blocking_, receiver_),
                              boost::asio::use_future);
  }

  std::vector<log::MemorySink::Record> lines(std::string_view message) const {
    std::vector<log::MemorySink::Record> out;
    for (auto& record : log_->records()) {
      if (record.message == message) out.push_back(record);
    }
    return out;
  }

  std::vector<std::string> events() const { return transport_->payloads(kTrafficExchangeEvent); }

  std::filesystem::path root_;
  std::optional<traffic_storage::Storage> storage_;
  common::Uuid session_id_;
  std::shared_ptr<log::MemorySink> log_ = std::make_shared<log::MemorySink>(log::Level::Debug);
  std::shared_ptr<log::Sink> previous_sink_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  std::shared_ptr<common::BlockingPool> blocking_ = std::make_shared<common::BlockingPool>(2);
  std::shared_ptr<ipc::RecordingTransport> transport_ = std::make_shared<ipc::RecordingTransport>();
  std::shared_ptr<ipc::EventOutbox> outbox_ =
      ipc::EventOutbox::make(io_.get_executor(), transport_);
  std::unique_ptr<proxy_core::ExchangeBroadcast> broadcast_ =
      std::make_unique<proxy_core::ExchangeBroadcast>();
  std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver_ = broadcast_->subscribe();
  std::future<void> done_;
};

TEST_F(ForwarderTest, AReceiverThatFellBehindReportsItsLossAndGoesOnWithTheOldestHeld) {
  std::vector<common::Uuid> ids;
  for (std::uint64_t i = 0; i < 1500; ++i) ids.push_back(save(i + 1));
  for (const auto& id : ids) broadcast_->send(id);
  start();

  ASSERT_TRUE(transport_->wait_for(kTrafficExchangeEvent, 1024));
  const auto lagged = lines("traffic event listener lagged");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].level, log::Level::Debug);
  EXPECT_EQ(lagged[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"skipped", "476"}}));
  const auto forwarded = events();
  ASSERT_EQ(forwarded.size(), 1024u);
  for (std::size_t i = 0; i < forwarded.size(); i += 97) {
    EXPECT_EQ(forwarded[i], row(ids[476 + i])) << i;
  }
  EXPECT_EQ(forwarded.back(), row(ids.back()));
}

TEST_F(ForwarderTest, AnExchangeGoneBeforeItsTurnGivesNoEventAndOneLine) {
  start();
  const auto first = save(1);
  const auto missing = common::Uuid::v7();
  const auto last = save(2);
  for (const auto& id : {first, missing, last}) broadcast_->send(id);
  ASSERT_TRUE(transport_->wait_for(kTrafficExchangeEvent, 2));
  EXPECT_EQ(events(), (std::vector<std::string>{row(first), row(last)}));
  const auto failed = lines("could not load incremental traffic row");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Debug);
  EXPECT_EQ(failed[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "not found: exchange " + missing.to_string() + " was not found"},
                {"exchange_id", missing.to_string()}}));
}

TEST_F(ForwarderTest, ABatchThePageRefusedIsLoggedAndTheNextOneGoesOut) {
  transport_->fail_next("the page is gone");
  start();
  const auto first = save(1);
  broadcast_->send(first);
  ASSERT_TRUE(transport_->wait_for(kTrafficExchangeEvent, 1));
  const auto second = save(2);
  broadcast_->send(second);
  ASSERT_TRUE(transport_->wait_for(kTrafficExchangeEvent, 2));
  const auto failed = lines("could not emit incremental traffic event");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "the page is gone"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{row(first), row(second)}));
}

TEST_F(ForwarderTest, TheBroadcastGoingAwayDeliversWhatIsHeldAndEndsTheLoop) {
  const auto first = save(1);
  const auto second = save(2);
  broadcast_->send(first);
  broadcast_->send(second);
  broadcast_.reset();
  start();
  ASSERT_EQ(done_.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(transport_->wait_for(kTrafficExchangeEvent, 2));
  EXPECT_EQ(events(), (std::vector<std::string>{row(first), row(second)}));
  EXPECT_EQ(running_traffic_forwarders(), 0u);
}

}  // namespace
}  // namespace tamberlow::commands
