// Seeds the traffic store of a data root with N exchanges in bulk, the newest started now:
//   e2e_seed_store DATA_ROOT N
// It prints the session ids, one a line.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "seed.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

int main(int argc, char** argv) {
  std::size_t rows = 0;
  if (argc != 3 || std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), rows).ec !=
                       std::errc()) {
    std::fputs("usage: e2e_seed_store DATA_ROOT N\n", stderr);
    return 2;
  }
  auto paths = bench::ts::DataPaths::make(argv[1]);
  if (auto made = paths.ensure(); !made) {
    std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
    return 1;
  }
  auto storage = bench::ts::Storage::open(paths);
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 1;
  }
  // Recent enough that the start-up retention run keeps every row.
  const auto start =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) -
      std::chrono::milliseconds(static_cast<std::int64_t>(rows) * 37);
  std::vector<std::string> sessions;
  bench::seed(*storage, rows, sessions, start);
  for (const std::string& id : sessions) std::printf("%s\n", id.c_str());
  return 0;
}
