#pragma once

// The name of a body export file: {host}-{kind}-{UTC time}.bin.

#include <string>
#include <string_view>

#include "tamberlow/common/time.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::commands {

// The host with every character other than an ASCII letter, digit, "-" or "." made one "_",
// cut to 221 bytes so the whole name stays within the 255 bytes a file name may have.
std::string export_host_field(std::string_view host);
// "127.0.0.1-response-20261217T111246.123Z.bin".
std::string export_file_name(std::string_view host, traffic_model::BodyKind side,
                             common::Timestamp now);

}  // namespace tamberlow::commands
