#pragma once

// The fake model provider (fake_provider.py) as a test object: started on a loopback port of its
// own in one mode, stopped with the object, and the requests it got read back from its record.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/command.hpp"

namespace tamberlow::ai_debugger::testing {

class FakeProvider {
 public:
  explicit FakeProvider(std::string mode, std::vector<std::string> extra = {}) {
    static int serial = 0;
    record_ = std::filesystem::temp_directory_path() /
              ("tamberlow-provider-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    std::vector<std::string> args = {"python3", FAKE_PROVIDER, std::move(mode), "--record",
                                     record_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto [pid, port] = test_support::spawn_reading_first_line(args);
    pid_ = pid;
    port_ = port;
    if (pid_ <= 0 || port_.empty()) throw std::runtime_error("the fake provider did not start");
  }
  ~FakeProvider() {
    kill(pid_, SIGTERM);
    test_support::wait_command(pid_);
    std::filesystem::remove(record_);
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + port_;
  }
  // {method, path, headers: [[name, value]...], body} of each request, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path record_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace tamberlow::ai_debugger::testing
