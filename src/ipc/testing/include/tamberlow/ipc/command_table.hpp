#pragma once

// The desktop application's command table as data, and one check of every registered
// command's arguments against it.

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/router.hpp"
#include "tamberlow/ipc/test_invoker.hpp"

namespace tamberlow::ipc {

// How gtest shows them when a row does not match.
void PrintTo(Mode mode, std::ostream* out);
void PrintTo(const ArgumentInfo& arg, std::ostream* out);

struct TableRow {
  std::string_view name;
  Mode mode;
  std::vector<ArgumentInfo> arguments;
};

// All 94 commands in the router's table order.
const std::vector<TableRow>& command_table();
const TableRow* find_table_row(std::string_view name);

// A small valid JSON sample per record name, for records that come before another argument.
const std::map<std::string, std::string, std::less<>>& record_samples();

// Installs `registry` into `invoker` (whose managed state the caller has filled) and checks each
// registered command against its row: mode, keys and kinds; for each argument in turn, with the
// ones before it valid, the missing-key, wrong-type and out-of-range answers; the bytes answer;
// and that no handler was entered. Commands of the table not registered are printed.
void check_argument_table(TestInvoker& invoker, CommandRegistry registry);

}  // namespace tamberlow::ipc
