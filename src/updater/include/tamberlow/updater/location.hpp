#pragma once

// Whether the running copy lies where an update can replace it, and what to tell the user.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"

namespace tamberlow::updater {

struct UpdateLocation {
  bool can_update = true;
  bool read_only = false;
  bool translocated = false;
  bool from_disk_image = false;
  std::optional<std::string> volume;
  std::string message;

  friend bool operator==(const UpdateLocation&, const UpdateLocation&) = default;
};

inline constexpr auto json_record(common::json::Tag<UpdateLocation>) {
  namespace j = common::json;
  using R = UpdateLocation;
  return j::record<R>("UpdateLocation", j::required("canUpdate", &R::can_update),
                      j::required("readOnly", &R::read_only),
                      j::required("translocated", &R::translocated),
                      j::required("fromDiskImage", &R::from_disk_image),
                      j::optional("volume", &R::volume), j::required("message", &R::message));
}

// The flags and the advice for an executable's path (as text) on a file system that is or is not
// mounted read-only.
UpdateLocation update_location(std::string_view path_text, bool read_only);

// statvfs on the path carries the read-only flag; false when statvfs fails.
bool is_on_read_only_mount(const std::filesystem::path& path);

}  // namespace tamberlow::updater
