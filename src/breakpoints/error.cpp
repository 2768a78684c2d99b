#include "tamberlow/breakpoints/error.hpp"

namespace tamberlow::breakpoints {

BreakpointError BreakpointError::invalid(std::string reason) {
  return {BreakpointErrorKind::Invalid, std::move(reason), std::nullopt};
}

BreakpointError BreakpointError::not_paused(common::Uuid id) {
  return {BreakpointErrorKind::NotPaused, {}, id};
}

BreakpointError BreakpointError::channel_closed() {
  return {BreakpointErrorKind::ChannelClosed, {}, std::nullopt};
}

std::string BreakpointError::to_string() const {
  switch (kind_) {
    case BreakpointErrorKind::Invalid:
      return "invalid breakpoint: " + reason_;
    case BreakpointErrorKind::NotPaused:
      return "breakpoint " + id_->to_string() + " is no longer paused";
    case BreakpointErrorKind::ChannelClosed:
      break;
  }
  return "breakpoint decision channel closed";
}

}  // namespace tamberlow::breakpoints
