#include "tamberlow/updater/location.hpp"

#include <sys/statvfs.h>

namespace tamberlow::updater {
namespace {

constexpr std::string_view kVolumes = "/Volumes/";
constexpr std::string_view kTranslocated =
    "macOS is running Tamberlow from a temporary read-only location. Move Tamberlow to "
    "Applications, then open it from Applications so signed updates can install.";
constexpr std::string_view kReadOnly =
    "Tamberlow is running from a read-only location. Move it to Applications and open it from "
    "there so signed updates can install.";

}  // namespace

UpdateLocation update_location(std::string_view path_text, bool read_only) {
  UpdateLocation out;
  out.read_only = read_only;
  out.translocated = path_text.find("/AppTranslocation/") != std::string_view::npos;
  if (path_text.starts_with(kVolumes)) {
    std::string_view name = path_text.substr(kVolumes.size());
    name = name.substr(0, name.find('/'));
    if (!name.empty()) out.volume = std::string(name);
  }
  out.from_disk_image = out.read_only && out.volume.has_value();
  out.can_update = !out.read_only && !out.translocated;
  if (out.translocated) {
    out.message = kTranslocated;
  } else if (out.from_disk_image) {
    out.message = "Tamberlow is running from the installer disk image \u201c" + *out.volume +
                  "\u201d. Drag Tamberlow to Applications, eject the disk image, then open the "
                  "copy in Applications so signed updates can install.";
  } else if (out.read_only) {
    out.message = kReadOnly;
  }
  return out;
}

bool is_on_read_only_mount(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return false;
  return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace tamberlow::updater
