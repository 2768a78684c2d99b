#include <cstdio>
#include <string_view>

#include "tamberlow/common/version.hpp"

int main(int argc, char** argv) {
  using tamberlow::common::kProductName;
  using tamberlow::common::version;
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n", kProductName.data(), version().data());
    return 0;
  }
  std::printf("%s %s\n", kProductName.data(), version().data());
  return 0;
}
