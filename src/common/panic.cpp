#include "tamberlow/common/panic.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tamberlow::common {

void panic(std::string_view message) {
  std::fflush(stderr);
  std::string line(message);
  line.push_back('\n');
  (void)::write(2, line.data(), line.size());
  std::signal(SIGABRT, SIG_DFL);
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::raise(SIGABRT);
  std::_Exit(134);
}

}  // namespace tamberlow::common
