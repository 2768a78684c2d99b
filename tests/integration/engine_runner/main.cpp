// engine_runner --data-root DIR [--settings FILE] [--port N] [--scripts FILE] [--workers N]
//               [--breakpoints FILE]
//
// Opens (creating) the data root, applies the settings (defaults without a file), loads the
// proxy rules and the interceptor's switch and rules stored in it, loads or creates the CA,
// starts the engine and prints "listening on HOST:PORT" as its first line.
// --scripts saves the scripts of a JSON array into the store first; the engine then gets the
// stored script list, shared state and a console, as the application hands them over.
// --port replaces the settings' port after they were checked; 0 lets the system choose.
// --workers sets the number of event loops (the hardware's count, capped, without it).
// --breakpoints gives the engine a breakpoint broker with the rules of a JSON array, and makes
// standard input a control, one command a line, each answered by one line on standard output:
// "paused" gives the paused messages as a JSON array, "resolve ID DECISION" (a breakpoint
// decision in JSON) gives "resolved" or "error: " and the reason, and "cleanup" runs the store's
// retention and storage-limit cleanup with the settings' limits, as the application does every
// 600 s, and gives its result in JSON (or "error: " and the reason). SIGTERM
// or SIGINT shut the engine down and end its capture session. Failures are one line on standard
// error and exit code 1. TAMBERLOW_LOG (a filter such as "debug") sends the log to standard
// error.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "tamberlow/breakpoints/broker.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/open_files.hpp"
#include "tamberlow/interceptor/broker.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/script.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/interceptor_rules.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/proxy_rules.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamberlow;

class StderrSink final : public common::log::Sink {
 public:
  explicit StderrSink(common::log::Filter filter) : filter_(std::move(filter)) {}
  bool enabled(common::log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const common::log::Event& event) override {
    std::lock_guard lock(mutex_);
    std::cerr << common::log::format_line(event) << '\n';
  }

 private:
  common::log::Filter filter_;
  std::mutex mutex_;
};

// use_future needs a default-constructible result.
asio::awaitable<std::optional<std::expected<proxy_core::ProxyEngine, proxy_core::ProxyError>>>
start(asio::any_io_executor executor, proxy_core::EngineStartArgs args) {
  co_return co_await proxy_core::ProxyEngine::start(executor, std::move(args));
}

int fail(const std::string& line) {
  std::cerr << "engine_runner: " << line << std::endl;
  return 1;
}

// The whole file, or what is wrong with it.
std::expected<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is a folder, not a file"));
    return std::unexpected(error != 0 ? std::string(std::strerror(error))
                                      : std::string("it is not a regular file"));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The breakpoint control on standard input, on a thread of its own until input ends or stop().
class BreakpointControl {
 public:
  BreakpointControl(std::shared_ptr<breakpoints::BreakpointBroker> broker,
                    traffic_storage::Storage storage, shared_types::CaptureSettings capture)
      : broker_(std::move(broker)), storage_(std::move(storage)), capture_(std::move(capture)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  BreakpointControl(const BreakpointControl&) = delete;
  BreakpointControl& operator=(const BreakpointControl&) = delete;
  ~BreakpointControl() {
    stop();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  void stop() {
    if (!thread_.joinable()) return;
    // A cleanup in progress ends promptly rather than holding the engine's stop.
    stopping_.request_stop();
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const auto wrote = ::write(wake_[1], &byte, 1);
    }
    thread_.join();
  }

 private:
  void run() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      char block[4096];
      const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(block, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::cout << answer(line) << std::endl;
      }
    }
  }

  std::string answer(std::string_view line) {
    if (line == "paused") return common::json::to_text(broker_->list_paused());
    if (line == "cleanup") {
      auto result = traffic_storage::cleanup::run_cleanup(
          storage_, capture_.retention_days, capture_.storage_limit_bytes, stopping_.get_token());
      if (!result) return "error: " + result.error().to_string();
      return traffic_storage::cleanup_result_to_json(*result).dump();
    }
    constexpr std::string_view kResolve = "resolve ";
    if (!line.starts_with(kResolve)) return "error: unknown command";
    line.remove_prefix(kResolve.size());
    const auto space = line.find(' ');
    const auto id = common::Uuid::parse(line.substr(0, space));
    if (!id || space == std::string_view::npos) return "error: expected resolve ID DECISION";
    auto decision =
        common::json::from_text<breakpoints::BreakpointDecision>(line.substr(space + 1));
    if (!decision) return "error: " + decision.error().message();
    if (auto resolved = broker_->resolve(*id, std::move(*decision)); !resolved) {
      return "error: " + resolved.error().to_string();
    }
    return "resolved";
  }

  std::shared_ptr<breakpoints::BreakpointBroker> broker_;
  traffic_storage::Storage storage_;
  shared_types::CaptureSettings capture_;
  int wake_[2] = {-1, -1};
  std::stop_source stopping_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the application does: the default soft limit is below what a loaded engine holds.
  (void)common::raise_open_file_limit();
  std::optional<std::string> data_root;
  std::optional<std::string> settings_file;
  std::optional<std::string> scripts_file;
  std::optional<std::string> breakpoints_file;
  std::optional<std::uint16_t> port;
  std::optional<std::size_t> workers;
  constexpr std::string_view kUsage =
      "usage: engine_runner --data-root DIR [--settings FILE] [--port N] [--scripts FILE] "
      "[--workers N] [--breakpoints FILE]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--data-root" || arg == "--settings" || arg == "--scripts" ||
         arg == "--breakpoints") &&
        i + 1 < argc) {
      (arg == "--data-root"  ? data_root
       : arg == "--settings" ? settings_file
       : arg == "--scripts"  ? scripts_file
                             : breakpoints_file) = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return fail("invalid port " + std::string(text));
      }
      port = static_cast<std::uint16_t>(value);
    } else if (arg == "--workers" && i + 1 < argc) {
      const std::string_view text = argv[++i];
      std::size_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size() || value == 0) {
        return fail("invalid worker count " + std::string(text));
      }
      workers = value;
    } else {
      return fail(std::string(kUsage));
    }
  }
  if (!data_root) return fail(std::string(kUsage));
  if (const char* filter_text = std::getenv("TAMBERLOW_LOG")) {
    if (auto filter = common::log::Filter::parse(filter_text)) {
      common::log::set_sink(std::make_shared<StderrSink>(*filter));
    }
  }

  auto settings = shared_types::AppSettings::defaults();
  if (settings_file) {
    auto text = read_file(*settings_file);
    if (!text) return fail("cannot read settings file " + *settings_file + ": " + text.error());
    auto read = shared_types::app_settings_from_json(*text);
    if (!read) {
      return fail("invalid settings file " + *settings_file + ": " + read.error().message());
    }
    settings = std::move(*read);
  }
  std::vector<scripting::UserScript> given_scripts;
  if (scripts_file) {
    auto text = read_file(*scripts_file);
    if (!text) return fail("cannot read scripts file " + *scripts_file + ": " + text.error());
    auto read = common::json::from_text<std::vector<scripting::UserScript>>(*text);
    if (!read) return fail("invalid scripts file: " + read.error().message());
    given_scripts = std::move(*read);
  }
  std::shared_ptr<breakpoints::BreakpointBroker> breakpoint_broker;
  if (breakpoints_file) {
    auto text = read_file(*breakpoints_file);
    if (!text) {
      return fail("cannot read breakpoints file " + *breakpoints_file + ": " + text.error());
    }
    auto read = common::json::from_text<std::vector<breakpoints::BreakpointRule>>(*text);
    if (!read) return fail("invalid breakpoints file: " + read.error().message());
    breakpoint_broker = breakpoints::BreakpointBroker::with_default_timeout(std::move(*read));
  }

  auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(*data_root));
  if (!storage) return fail("cannot open the data root: " + storage.error().to_string());
  // The store has no settings row yet: the settings apply to this run only.
  auto rules = traffic_storage::list_rules(*storage);
  if (!rules) return fail("cannot load the proxy rules: " + rules.error().to_string());
  // A missing state row reads as off, as in the application.
  auto interceptor_on = traffic_storage::interceptor_enabled(*storage);
  if (!interceptor_on) {
    return fail("cannot load the interceptor switch: " + interceptor_on.error().to_string());
  }
  auto interceptor_rules = traffic_storage::list_interceptor_rules(*storage);
  if (!interceptor_rules) {
    return fail("cannot load the interceptor rules: " + interceptor_rules.error().to_string());
  }
  auto ca = tls_interceptor::CertificateAuthority::load_or_create(storage->paths().certificates);
  if (!ca) return fail("cannot load the certificate authority: " + ca.error().message());
  for (const auto& script : given_scripts) {
    if (auto saved = traffic_storage::save_script(*storage, script); !saved) {
      return fail("invalid scripts file: " + saved.error().to_string());
    }
  }
  auto scripts = traffic_storage::list_scripts(*storage);
  if (!scripts) return fail("cannot load the scripts: " + scripts.error().to_string());
  auto shared_state = traffic_storage::get_script_shared_state(*storage);
  if (!shared_state) {
    return fail("cannot load the script shared state: " + shared_state.error().to_string());
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Control tasks only (start, drain, the session's end): connections run on the engine's loops.
  const unsigned count = 2;
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
  auto stop_threads = [&] {
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  };

  // Installed before the address is printed: a signal sent as soon as it is read is never lost.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  std::promise<void> signalled;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) signalled.set_value();
  });

  proxy_core::EngineStartArgs args;
  args.settings = settings;
  args.listen_port = port;
  args.workers = workers;
  args.storage = *storage;
  args.certificate_authority = *ca;
  args.rules = std::make_shared<traffic_rules::SharedRules>(std::move(*rules));
  args.scripts = std::make_shared<proxy_core::SharedValue<std::vector<scripting::UserScript>>>(
      std::move(*scripts));
  args.script_shared_state =
      std::make_shared<proxy_core::SharedValue<nlohmann::json>>(std::move(*shared_state));
  args.script_console = std::make_shared<scripting::ScriptConsole>();
  args.breakpoints = breakpoint_broker;
  args.interceptor = interceptor::InterceptorBroker::with_default_timeout(
      *interceptor_on, std::move(*interceptor_rules), std::make_shared<common::SystemClock>());
  auto executor = io.get_executor();
  auto started =
      *asio::co_spawn(executor, start(executor, std::move(args)), asio::use_future).get();
  if (!started) {
    stop_threads();
    return fail(started.error().to_string());
  }
  auto engine = std::move(*started);
  std::cout << "listening on " << engine.status().listen_address << std::endl;
  std::optional<BreakpointControl> control;
  if (breakpoint_broker) control.emplace(breakpoint_broker, *storage, settings.capture);

  signalled.get_future().wait();
  control.reset();
  asio::co_spawn(executor, engine.shutdown(), asio::use_future).get();
  stop_threads();
  return 0;
}
