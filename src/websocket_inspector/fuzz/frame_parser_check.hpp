#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tamberlow::websocket_inspector::fuzz {

// One fuzz input: byte 0 picks the direction (bit 2) and the capture limit (low two bits: 0,
// the value of byte 1, 4096 or 65536); bytes 2 and 3 are the sizes of the chunks the rest
// is cut into, used in turn. Checks what must hold for any stream and gives the first
// violation found, nothing when all hold.
std::optional<std::string> check_frame_parser_input(const std::uint8_t* data, std::size_t size);

}  // namespace tamberlow::websocket_inspector::fuzz
