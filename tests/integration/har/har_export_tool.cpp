// har_export_tool DATA_ROOT OUT_FILE
//
// Writes the most recent session of the data root as a HAR document into OUT_FILE through the
// session export command's own path (the 5,000 most recent exchanges, newest first).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tamberlow/commands/har.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

int main(int argc, char** argv) {
  namespace ts = tamberlow::traffic_storage;
  if (argc != 3) {
    std::fprintf(stderr, "usage: har_export_tool DATA_ROOT OUT_FILE\n");
    return 2;
  }
  auto storage = ts::Storage::open(ts::DataPaths::make(argv[1]));
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().to_string().c_str());
    return 1;
  }
  auto sessions = storage->list_sessions(1);
  if (!sessions || sessions->empty()) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  auto summaries = ts::list_exchange_summaries(*storage, sessions->front().id, 5'000, 0);
  if (!summaries) return 1;
  std::vector<tamberlow::common::Uuid> ids;
  for (const auto& summary : *summaries) ids.push_back(summary.id);
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  auto written = tamberlow::commands::write_exchanges_har(
      *storage, ids, tamberlow::composer::har::fd_sink(fd), std::nullopt);
  ::close(fd);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("%zu\n", ids.size());
  return 0;
}
