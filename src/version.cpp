/*
 * Hands out the version constant of the build values as a view.
 */
#include "version.hpp"

#include "vmk_common/build_values.hpp"

namespace korvane {

std::string_view version() {
  return vmk_common::build::version;
}

}  // namespace korvane
