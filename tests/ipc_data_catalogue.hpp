// Every variant of the IPC message type and of every type nested in it, each with the writer's exact
// JSON form. Compiled on its own: building the table is the slowest code of the tests.
#pragma once

#include <string>
#include <vector>

#include "ipc/data.hpp"

namespace korvane::ipc::test_catalogue {

struct Row {
  Data value;
  std::string json;
};

std::vector<Row> catalogue();

}  // namespace korvane::ipc::test_catalogue
