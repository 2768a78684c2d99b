#include "tamberlow/proxy_core/config.hpp"

#include "headers_internal.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core {

std::string normalize_match_host(std::string_view host) {
  return common::ascii_lower(detail::strip_host_decorations(common::trim_unicode_whitespace(host)));
}

bool host_is_excluded(std::string_view host, std::span<const std::string> entries) {
  const auto normalized = normalize_match_host(host);
  for (const auto& raw : entries) {
    const auto entry = normalize_match_host(raw);
    if (entry.starts_with("*.")) {
      const std::string_view domain = std::string_view(entry).substr(2);
      if (normalized == domain) return true;
      if (normalized.size() > domain.size() && normalized.ends_with(domain) &&
          normalized[normalized.size() - domain.size() - 1] == '.') {
        return true;
      }
    } else if (normalized == entry) {
      return true;
    }
  }
  return false;
}

}  // namespace tamberlow::proxy_core
