#include "tamberlow/capture_devices/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <system_error>

#include "tamberlow/common/atomic_file_steps.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::capture_devices {

std::expected<DeviceSetupState, std::string> load_device_state(const std::filesystem::path& path) {
  auto failed = [](int error) {
    return std::unexpected("could not read capture device state: " +
                           std::generic_category().message(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return DeviceSetupState{};
    return failed(errno);
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!common::is_valid_utf8(content)) {
    return std::unexpected(
        std::string("could not read capture device state: stream did not contain valid UTF-8"));
  }
  auto state = common::json::from_text<DeviceSetupState>(content);
  if (!state) return std::unexpected("capture device state is invalid: " + state.error().message());
  return std::move(*state);
}

std::expected<void, std::string> save_device_state(const std::filesystem::path& path,
                                                   const DeviceSetupState& state) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected("could not create capture device state directory: " + ec.message());
  }
  const std::string text = common::json::to_pretty_text(state);
  common::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = path.parent_path() / kDeviceStateTemp;
  auto written = common::write_file_atomic_steps(path, text, options);
  if (written) return {};
  const std::string reason = written.error().error.message();
  switch (written.error().step) {
    case common::AtomicWriteStep::RemoveStale:
    case common::AtomicWriteStep::Open:
      return std::unexpected("could not create capture device state: " + reason);
    case common::AtomicWriteStep::Chmod:
      return std::unexpected("could not secure capture device state: " + reason);
    case common::AtomicWriteStep::Write:
      return std::unexpected("could not write capture device state: " + reason);
    case common::AtomicWriteStep::Sync:
      return std::unexpected("could not sync capture device state: " + reason);
    case common::AtomicWriteStep::Rename:
    case common::AtomicWriteStep::SyncFolder:
      return std::unexpected("could not replace capture device state: " + reason);
  }
  return std::unexpected("could not write capture device state: " + reason);
}

}  // namespace tamberlow::capture_devices
