#include <cstdio>
#include <cstdlib>

#include "frame_parser_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto failure =
          tamberlow::websocket_inspector::fuzz::check_frame_parser_input(data, size)) {
    std::fprintf(stderr, "frame parser check failed: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
