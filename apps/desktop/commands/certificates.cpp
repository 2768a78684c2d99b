#include "tamberlow/commands/certificates.hpp"

#include <fmt/format.h>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/maintenance.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
using desktop::AppState;
using tls_interceptor::CertificateAuthority;

// One blocking step of a command: its value, or {tls, "{what} task failed: ..."} when the task
// throws.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, CommandError>> step(AppState& state, F task,
                                                                           std::string_view what) {
  std::string failure;
  try {
    co_return co_await state.blocking().run(std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(
      tls_error_from_message(fmt::format("{} task failed: {}", what, failure)));
}

asio::awaitable<ipc::Result<ipc::RawJson>> answer_status(AppState& state) {
  auto status = co_await load_certificate_status(state);
  if (!status) co_return std::unexpected(status.error());
  co_return ipc::RawJson{to_json(*status)};
}

using TrustChange = std::expected<platform::TrustStatus, platform::PlatformError> (*)(
    const platform::CertificateTrust&, const CertificateAuthority&);

// Install and remove: the engine slot held from the refusal check to the answer, so capture
// cannot start, and no other CA command run, in between.
asio::awaitable<ipc::Result<ipc::RawJson>> change_trust(AppState& state, std::string_view verb,
                                                        TrustChange change,
                                                        std::string_view task_name) {
  auto slot = co_await ensure_capture_stopped_for_ca(state, verb);
  if (!slot) co_return std::unexpected(slot.error());
  auto ca = state.certificate_authority();
  if (!ca) co_return std::unexpected(tls_error_from_message(ca.error()));
  auto task = [trust = state.certificate_trust, ca = std::move(*ca), change] {
    return change(*trust, ca);
  };
  auto changed = co_await step(state, std::move(task), task_name);
  if (!changed) co_return std::unexpected(changed.error());
  if (!*changed) co_return std::unexpected(platform_error_to_tls_error(changed->error()));
  co_return co_await answer_status(state);
}

asio::awaitable<ipc::Result<ipc::RawJson>> rotate(AppState& state) {
  auto slot = co_await ensure_capture_stopped_for_ca(state, "rotating");
  if (!slot) co_return std::unexpected(slot.error());
  auto current = state.certificate_authority();
  if (!current) co_return std::unexpected(tls_error_from_message(current.error()));
  const CertificateAuthority old_ca = std::move(*current);
  const auto trust = state.certificate_trust;

  auto check = [trust, old_ca] { return certificates::trust_status(*trust, old_ca); };
  auto checked = co_await step(state, std::move(check), "CA status");
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return std::unexpected(platform_error_to_tls_error(checked->error()));
  const bool was_trusted = (*checked)->installed;
  if (was_trusted) {
    auto removal = [trust, old_ca] { return certificates::remove(*trust, old_ca); };
    auto removed = co_await step(state, std::move(removal), "CA trust removal");
    if (!removed) co_return std::unexpected(removed.error());
    if (!*removed) co_return std::unexpected(platform_error_to_tls_error(removed->error()));
  }

  auto regeneration = [folder = state.paths.certificates] {
    return CertificateAuthority::regenerate(folder);
  };
  auto regenerated = co_await step(state, std::move(regeneration), "CA rotation");
  std::optional<CommandError> failed;
  if (!regenerated) {
    failed = regenerated.error();
  } else if (!*regenerated) {
    failed = tls_error_from_message(regenerated->error().message());
  }
  if (failed) {
    // The old CA stays in use: it gets back the trust this rotation took from it.
    if (was_trusted) {
      auto again = [trust, old_ca] { return certificates::install(*trust, old_ca); };
      auto reinstalled = co_await step(state, std::move(again), "CA install");
      std::string second;
      if (!reinstalled) {
        second = reinstalled.error().message;
      } else if (!*reinstalled) {
        second = reinstalled->error().to_string();
      }
      if (!second.empty())
        failed->message = fmt::format("{}; trusting the previous CA again also failed: {}",
                                      failed->message, second);
    }
    co_return std::unexpected(std::move(*failed));
  }
  if (auto swapped = state.replace_certificate_authority(std::move(**regenerated)); !swapped)
    co_return std::unexpected(tls_error_from_message(swapped.error()));
  co_return co_await answer_status(state);
}

}  // namespace

void register_certificate_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_certificate_authority", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return answer_status(state); });
  registry.add_async(
      "install_ca_certificate", ipc::arguments(), [](ipc::Context&, AppState& state) {
        return change_trust(state, "installing", &certificates::install, "CA install");
      });
  registry.add_async("remove_ca_certificate", ipc::arguments(), [](ipc::Context&, AppState& state) {
    return change_trust(state, "removing", &certificates::remove, "CA removal");
  });
  registry.add_async("rotate_ca_certificate", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return rotate(state); });
}

}  // namespace tamberlow::commands
