#include "tamberlow/desktop/startup.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>

#include "seed_store.hpp"
#include "state_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/desktop/exit.hpp"
#include "tamberlow/desktop/setup.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedDevices;
using testing::ScriptedSystemProxy;

constexpr std::string_view kIdentifier = "com.oxbrindle.tamberlow";
constexpr std::string_view kPreparing =
    "Preparing the traffic store: counting and indexing 3 stored exchanges.";

// The table of start-up changes alone, without a window.
TEST(StartupStatusTest, StepsThenOneFinalStateEachAnnouncedAndAnsweredToCommands) {
  std::vector<std::string> heard;
  StartupStatus status(
      [&](const nlohmann::ordered_json& change) { heard.push_back(change.dump()); });
  ASSERT_TRUE(status.refusal().has_value());
  EXPECT_EQ(status.refusal()->to_json_text(),
            R"({"code":"starting","message":"Opening the traffic store."})");

  status.step(preparing_store_text(1'234'567));
  EXPECT_EQ(status.refusal()->message,
            "Preparing the traffic store: counting and indexing 1,234,567 stored exchanges.");
  status.ready();
  EXPECT_FALSE(status.refusal().has_value());
  // Final: a late step changes nothing and is not announced.
  status.step("later");
  EXPECT_EQ(status.phase(), StartupPhase::Ready);
  EXPECT_THAT(
      heard,
      ::testing::ElementsAre(
          R"({"state":"starting","message":"Preparing the traffic store: counting and indexing 1,234,567 stored exchanges."})",
          R"({"state":"ready","message":""})"));
  EXPECT_EQ(preparing_store_text(999),
            "Preparing the traffic store: counting and indexing 999 "
            "stored exchanges.");
}

// A gate the store's list build waits at, opened by the test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void reached() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool reached_ = false;
};

class StartAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing::fresh_root("tamberlow-startup");
    fs::create_directories(base_);
    ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
    data_ = base_ / std::string(kIdentifier);
    backend_->set_identifier(std::string(kIdentifier));
    ipc::CommandRegistry registry;
    commands::register_all_commands(registry);
    invoker_.install(std::move(registry), {}, [this] { return status_->refusal(); });
  }
  void TearDown() override {
    gate_.open();
    stop_background(shell());
    ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(base_);
  }

  window_shell::ShellHandle shell() const { return window_shell::ShellHandle(backend_); }

  // Read without opening the store, which would migrate it.
  std::int64_t ledger_rows_from_12() {
    auto db = traffic_storage::sql::Connection::open(
        {.file = traffic_storage::DataPaths::make(data_).database_file()});
    if (!db) return -1;
    auto statement =
        (*db)->prepare("SELECT count(*) AS v FROM migration_ledger WHERE version >= 12");
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->row().get_i64("v").value_or(-1);
  }

  SetupOptions options() {
    SetupOptions options;
    options.script_threads = 1;
    options.system_proxy = [](const traffic_storage::DataPaths& paths, common::BlockingPool&,
                              std::shared_ptr<common::Clock>) {
      return std::make_shared<ScriptedSystemProxy>(paths.root / "system-proxy-state.json");
    };
    options.devices = [](const traffic_storage::DataPaths& paths) {
      return std::make_shared<ScriptedDevices>(paths.root / "capture-devices-state.json");
    };
    options.on_state = [this](std::shared_ptr<AppState> state) { invoker_.state().manage(state); };
    options.before_list_build = [this] { gate_.reached(); };
    return options;
  }

  // Waits for the start-up to leave its first state.
  StartupPhase settled() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (status_->phase() == StartupPhase::Starting &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return status_->phase();
  }

  fs::path base_;
  fs::path data_;
  std::shared_ptr<window_shell::RecordingShell> backend_ =
      std::make_shared<window_shell::RecordingShell>();
  Gate gate_;
  std::mutex heard_mutex_;
  std::vector<std::string> heard_;
  std::shared_ptr<StartupStatus> status_ =
      std::make_shared<StartupStatus>([this](const nlohmann::ordered_json& change) {
        std::lock_guard lock(heard_mutex_);
        heard_.push_back(change["state"].get<std::string>() + ": " +
                         change["message"].get<std::string>());
      });
  ipc::TestInvoker invoker_;
};

TEST_F(StartAppTest, CommandsAnswerThatTheStoreIsBeingPreparedUntilTheStateIsBuilt) {
  ASSERT_TRUE(traffic_storage::testing::seed_store_without_list_tables(
      traffic_storage::DataPaths::make(data_), 3));
  ASSERT_TRUE(start_app(shell(), options(), status_).has_value());
  // The hook has returned: the window's loop runs while the worker builds the list.
  ASSERT_TRUE(gate_.wait_reached());
  EXPECT_EQ(shell().try_state<StartupStatus>(), status_.get());
  EXPECT_EQ(shell().try_state<AppState>(), nullptr);
  ipc::expect_command_error(invoker_.call("get_bootstrap"), "starting", kPreparing);
  ipc::expect_command_error(invoker_.call("list_exchanges", R"({"query":{}})"), "starting",
                            kPreparing);
  // Commands of no state are served as ever.
  EXPECT_FALSE(invoker_.call("no_such_command").handled);

  gate_.open();
  ASSERT_EQ(settled(), StartupPhase::Ready);
  ASSERT_NE(shell().try_state<AppState>(), nullptr);
  auto page = ipc::expect_success(invoker_.call("list_exchanges", R"({"query":{}})"));
  EXPECT_EQ(page["total"], 3);
  std::lock_guard lock(heard_mutex_);
  EXPECT_THAT(heard_, ::testing::ElementsAre("starting: " + std::string(kPreparing),
                                             "starting: " + std::string(kLoadingState), "ready: "));
}

TEST_F(StartAppTest, AFailureAfterTheLogEndsTheProcessWithItsReason) {
  {
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(data_));
    ASSERT_TRUE(storage);
    auto connection = storage->connection();
    ASSERT_TRUE((*connection)
                    ->exec("INSERT INTO settings (key, value, updated_at) VALUES ('app_settings', "
                           "'{\"proxy\":{\"maxConnections\":0}}', '2026-01-01T00:00:00Z')"));
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        if (start_app(shell(), options(), status_)) settled();
      },
      "Failed to setup app: error encountered during setup hook: configuration error: ");
}

TEST_F(StartAppTest, AnExitWhileTheListIsBuiltStopsTheBuildAndRollsItBack) {
  // Enough rows that the build runs long enough to look at the stop flag.
  ASSERT_TRUE(traffic_storage::testing::seed_store_without_list_tables(
      traffic_storage::DataPaths::make(data_), 400));
  auto stopping = options();
  // The build goes on only once the exit has asked it to stop.
  stopping.before_list_build = [this] {
    while (!status_->stop_requested()) std::this_thread::sleep_for(2ms);
  };
  ASSERT_TRUE(start_app(shell(), std::move(stopping), status_).has_value());
  RunEventHandler exit;
  exit(shell(), {window_shell::RunEventKind::ExitRequested, 0});
  EXPECT_EQ(status_->phase(), StartupPhase::Starting);
  EXPECT_EQ(shell().try_state<AppState>(), nullptr);
  stop_background(shell());
  // The migrations it was in were rolled back, and a later open builds them.
  EXPECT_EQ(ledger_rows_from_12(), 0);
}

}  // namespace
}  // namespace tamberlow::desktop
