#pragma once

// Real processes for the watchdog and crash tests: this binary started again as a watchdog or as
// an owner, and the reaping of orphans (the test process is their subreaper).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberlow::system_proxy::testing {

struct Started {
  pid_t pid = 0;
  int stdout_fd = -1;
};

// This binary with the arguments; its standard output on a pipe when asked.
Started start_self(const std::vector<std::string>& arguments, bool capture_stdout);
// The first line the process prints, or none when it ends or the time passes first.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit);
// Waits for the process (a child or an adopted orphan); none when the time passes first.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
// Reaps every remaining child until none is left: their wait statuses, or none when the time
// passes first.
std::optional<std::map<pid_t, int>> reap_all(std::chrono::milliseconds limit);
// Makes this process the reaper of its descendants' orphans.
void become_subreaper();

}  // namespace tamberlow::system_proxy::testing
