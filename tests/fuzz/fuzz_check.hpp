#pragma once

// The property checks of the fuzz targets: a failed one names its line and traps, and the driver
// then writes out the input that failed it.

#include <cstdio>
#include <source_location>

namespace tamberlow::fuzz {

inline void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  __builtin_trap();
}

}  // namespace tamberlow::fuzz
