#pragma once

#include <expected>
#include <filesystem>

#include "tamberlow/traffic_storage/error.hpp"

namespace tamberlow::traffic_storage {

// Opens `folder`, which lies below `root`, creating what is missing, without following any link
// below the root: each component is opened relative to the one before with O_NOFOLLOW, so a
// planted link fails (Io) instead of leading out of the data root. The last folder is made
// private (0700). The descriptor is the caller's to close.
std::expected<int, StorageError> open_private_folder(const std::filesystem::path& root,
                                                     const std::filesystem::path& folder);

}  // namespace tamberlow::traffic_storage
