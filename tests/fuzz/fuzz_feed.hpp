#pragma once

// Feeds a target's input in pieces, as reads split what a peer sends.

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::fuzz {

struct Taken {
  // Bytes of what was pending that the step used.
  std::size_t used = 0;
  // The step is done or failed: nothing more is fed.
  bool stop = false;
};

// Calls `step` with what earlier calls left unused plus the next `piece` bytes of `input`, until
// it stops, or the input is all fed and a call takes nothing more. Returns what was left unused.
template <typename Step>
std::string feed_in_pieces(std::string_view input, std::size_t piece, Step&& step) {
  std::string pending;
  std::size_t offset = 0;
  for (;;) {
    const bool more = offset < input.size();
    if (more) {
      pending.append(input.substr(offset, piece));
      offset += piece;
    }
    const Taken taken = step(std::string_view(pending));
    pending.erase(0, taken.used);
    if (taken.stop || (!more && taken.used == 0)) return pending;
  }
}

}  // namespace tamberlow::fuzz
