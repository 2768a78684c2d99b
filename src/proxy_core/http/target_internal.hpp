#pragma once

// The engine's sources name the public URI grammar by its older internal names.

#include "tamberlow/proxy_core/uri.hpp"

namespace tamberlow::proxy_core::detail {

using proxy_core::AuthorityParts;
using proxy_core::is_valid_authority;
using proxy_core::parse_ip_literal;
using proxy_core::split_authority;
using proxy_core::split_uri;
using proxy_core::UriParts;

}  // namespace tamberlow::proxy_core::detail
