// HAR documents on arbitrary text: the reader, the writer and the import. A document that reads
// writes back to a text that reads the same, and the import either refuses a document or
// delivers every entry once, in order. The entry point is libFuzzer's; tests/fuzz/fuzz_driver.cpp
// runs it in the sanitizer build.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/composer/har.hpp"

namespace {

namespace har = tamberlow::composer::har;

using tamberlow::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto document = har::read_document(text);
  if (document) {
    const auto written = har::write_document(*document);
    const auto again = har::read_document(written);
    require(again && *again == *document);
    require(har::write_document(*again) == written);
  } else {
    require(!document.error().message().empty());
  }

  std::size_t delivered = 0;
  const auto imported = har::import_har_streaming(
      text,
      [&](har::HarItem item) -> std::expected<void, tamberlow::composer::ComposerError> {
        ++delivered;
        require(!item.exchange.request.method.empty());
        return {};
      },
      tamberlow::common::Timestamp{});
  if (imported) {
    require(document.has_value());
    require(*imported == delivered && delivered == document->log.entries.size());
  } else {
    require(delivered == 0);
  }
  return 0;
}
