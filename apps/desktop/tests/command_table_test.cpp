#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/desktop/pending_update.hpp"
#include "tamberlow/ipc/command_table.hpp"

namespace tamberlow::desktop::testing {
namespace {

using DesktopCommandTable = StateTest;

// Every command the application registers against the command table. Commands join by being
// registered in all.cpp; the ones not registered yet are printed. The state is managed because
// handlers look it up before their arguments are read.
TEST_F(DesktopCommandTable, ArgumentsOfEveryRegisteredCommand) {
  make_state();
  ipc::TestInvoker invoker;
  invoker.state().manage(state_);
  invoker.state().manage(std::make_shared<PendingUpdate>(updater::UpdaterSettings{}));
  ipc::CommandRegistry registry;
  commands::register_all_commands(registry);
  ipc::check_argument_table(invoker, std::move(registry));
}

}  // namespace
}  // namespace tamberlow::desktop::testing
