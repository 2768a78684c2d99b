#pragma once

// write_file_atomic for callers whose messages name the step that failed.

#include "tamberlow/common/atomic_file.hpp"

namespace tamberlow::common {

struct AtomicWriteFailure {
  AtomicWriteStep step;
  std::error_code error;
};

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(
    const std::filesystem::path& target, std::string_view contents,
    const AtomicWriteOptions& options = {});

}  // namespace tamberlow::common
