#pragma once

#include <cstdint>

namespace tamberlow::common {

struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
  std::uint64_t hard = 0;
};

// Raises the process's soft limit on open descriptors to its hard limit. The default soft limit
// (1,024) is far below what a recording engine holds at once: every connection, upstream
// connection and body file in flight, and the recording backlog's entries keep their bodies'
// descriptors until their rows are written. A limit that cannot be raised stays as it was.
OpenFileLimit raise_open_file_limit();

}  // namespace tamberlow::common
