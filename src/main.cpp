#include "service_entry.hpp"

int main(int argc, char** argv) {
  return korvane::service_main(argc, argv);
}
