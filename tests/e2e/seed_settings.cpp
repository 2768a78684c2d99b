// Saves the default settings with another listen port in a data root's store, before a window
// first starts there, so that its own capture start never binds the machine's default port:
//   e2e_seed_settings DATA_ROOT PORT

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace ts = tamberlow::traffic_storage;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc != 3 ||
      std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), port).ec !=
          std::errc() ||
      port == 0) {
    std::fputs("usage: e2e_seed_settings DATA_ROOT PORT\n", stderr);
    return 2;
  }
  auto paths = ts::DataPaths::make(argv[1]);
  if (auto made = paths.ensure(); !made) {
    std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
    return 1;
  }
  auto storage = ts::Storage::open(paths);
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 1;
  }
  auto settings = tamberlow::shared_types::AppSettings::defaults();
  settings.proxy.listen_port = port;
  if (auto saved = ts::save_settings(*storage, settings); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().to_string().c_str());
    return 1;
  }
  return 0;
}
