#include <gtest/gtest.h>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/ipc/command_table.hpp"

namespace tamberlow::commands {
namespace {

// Every command the application registers against the command table. Commands join by being
// registered in all.cpp; the ones not registered yet are printed.
TEST(DesktopCommandTable, ArgumentsOfEveryRegisteredCommand) {
  ipc::TestInvoker invoker;
  ipc::CommandRegistry registry;
  register_all_commands(registry);
  ipc::check_argument_table(invoker, std::move(registry));
}

}  // namespace
}  // namespace tamberlow::commands
