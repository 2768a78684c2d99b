#pragma once

// The engine reads request targets with the shared grammar under its own names.

#include "tamberlow/common/uri.hpp"

namespace tamberlow::proxy_core {

using common::AuthorityParts;
using common::is_uri_scheme;
using common::is_valid_authority;
using common::parse_ip_literal;
using common::split_authority;
using common::split_uri;
using common::UriParts;

}  // namespace tamberlow::proxy_core
