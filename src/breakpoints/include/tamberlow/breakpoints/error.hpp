#pragma once

#include <optional>
#include <string>

#include "tamberlow/common/uuid.hpp"

namespace tamberlow::breakpoints {

enum class BreakpointErrorKind { Invalid, NotPaused, ChannelClosed };

class BreakpointError {
 public:
  // A rule failed validation; `reason` is the check's fixed text.
  static BreakpointError invalid(std::string reason);
  // No paused message has this id (never had, or it was resolved, timed out or abandoned).
  static BreakpointError not_paused(common::Uuid id);
  // The other side of a decision channel went away without it.
  static BreakpointError channel_closed();

  BreakpointErrorKind kind() const { return kind_; }
  // The validation text of Invalid; empty otherwise.
  const std::string& reason() const { return reason_; }
  // The id of NotPaused.
  const std::optional<common::Uuid>& id() const { return id_; }

  // "invalid breakpoint: ...", "breakpoint <id> is no longer paused",
  // "breakpoint decision channel closed".
  std::string to_string() const;

  friend bool operator==(const BreakpointError&, const BreakpointError&) = default;

 private:
  BreakpointError(BreakpointErrorKind kind, std::string reason, std::optional<common::Uuid> id)
      : kind_(kind), reason_(std::move(reason)), id_(id) {}

  BreakpointErrorKind kind_;
  std::string reason_;
  std::optional<common::Uuid> id_;
};

}  // namespace tamberlow::breakpoints
