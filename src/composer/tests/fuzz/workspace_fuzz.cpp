// Workspace documents on arbitrary text: the reader, the writer and the import's checks. A
// document that reads writes back to a text that reads the same; the import either refuses it
// with an import error or gives one new record for each of its records, requests linked only to
// the new collections and no secret's value kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/composer/workspace.hpp"

namespace {

namespace json = tamberlow::common::json;
namespace workspace = tamberlow::composer::workspace;

using tamberlow::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = json::from_text<workspace::WorkspaceExport>(text);
  if (!document) {
    require(!document.error().message().empty());
    return 0;
  }
  const auto written = workspace::write_workspace(*document);
  const auto again = json::from_text<workspace::WorkspaceExport>(written);
  require(again && *again == *document);
  require(workspace::write_workspace(*again) == written);

  const tamberlow::common::Timestamp now{std::chrono::seconds{1'767'225'600}};
  const auto imported = workspace::prepare_import(*document, now);
  if (!imported) {
    require(imported.error().kind() == tamberlow::composer::ComposerErrorKind::Import);
    require(!imported.error().to_string().empty());
    return 0;
  }
  require(imported->collections.size() == document->collections.size());
  require(imported->requests.size() == document->requests.size());
  require(imported->environments.size() == document->environments.size());
  std::set<tamberlow::common::Uuid> collections;
  for (const auto& collection : imported->collections) {
    require(collection.created_at == now && !collection.name.empty());
    collections.insert(collection.id);
  }
  require(collections.size() == imported->collections.size());
  for (std::size_t i = 0; i < imported->requests.size(); ++i) {
    const auto& request = imported->requests[i];
    require(request.collection_id.has_value() == document->requests[i].collection_id.has_value());
    if (request.collection_id) require(collections.contains(*request.collection_id));
  }
  for (std::size_t i = 0; i < imported->environments.size(); ++i) {
    const auto& environment = imported->environments[i];
    require(environment.variables.size() == document->environments[i].variables.size());
    for (const auto& variable : environment.variables) {
      require(variable.environment_id == environment.environment.id);
      if (variable.is_secret) require(variable.value.empty());
    }
  }
  return 0;
}
