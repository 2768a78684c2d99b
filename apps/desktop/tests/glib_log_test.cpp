#include "tamberlow/window_shell/glib_log.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tamberlow/common/log_pipeline.hpp"

namespace tamberlow::window_shell {
namespace {

namespace fs = std::filesystem;

TEST(GlibLogBridge, GtkRecordsReachTheLogFileUpToTheFiltersMostVerboseLevel) {
  const fs::path logs = fs::temp_directory_path() / ("glib-bridge-" + std::to_string(::getpid()));
  fs::remove_all(logs);
  common::log::PipelineOptions options;
  options.clock = std::make_shared<common::ManualClock>();
  options.filter_value = "warn,Gtk=info";
  options.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.bridge = install_glib_log_bridge;
  auto guard = common::log::init_logging(logs, options);
  ASSERT_TRUE(guard.has_value()) << guard.error();

  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s has no parent", "GtkBox");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "below the most verbose level");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "filtered out for its domain");
  // GLib aborts on a second writer; the bridge refuses it first.
  auto second = install_glib_log_bridge(common::log::Level::Trace);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "the GLib log bridge is already installed");
  guard->release();
  ::close(options.stderr_fd);

  std::ifstream in(logs / "tamberlow.log.2026-01-01");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove_all(logs);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "2026-01-01T00:00:00.000Z  WARN Gtk: widget GtkBox has no parent"});
}

}  // namespace
}  // namespace tamberlow::window_shell
