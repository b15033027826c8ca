// Building blocks of the IPC message types. Every tagged union is a struct holding `value`, a
// std::variant of one struct per variant; each variant struct names itself in `tag` (its name on
// the wire). A variant struct is of one of three shapes: empty (no payload), one member `value`
// (the payload), or named fields (a record). The variant structs are declared in a base struct
// (`XVariants`) so that they are complete, default member initialisers included, before the
// std::variant over them is instantiated; `X::Name` still names them.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vmk_common/error.hpp"

namespace vmk_common::json {
class Writer;
class Value;
class Cursor;
}  // namespace vmk_common::json

namespace korvane::ipc {

// How a value reaches its reader: straight from the frame's text, or from a copy kept because the
// enclosing object's "c" came before its "t". A few lenient forms are accepted only in kept copies.
struct ReadContext {
  bool buffered = false;
};

using Bytes = std::vector<std::uint8_t>;

// The outcome of a file operation: the bytes it produced, or an error text.
using FileResult = vmk_common::Expected<Bytes, std::string>;

}  // namespace korvane::ipc

#define KORVANE_IPC_UNIT(Name)                     \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    bool operator==(const Name&) const = default;  \
  }

#define KORVANE_IPC_VALUE(Name, ...)               \
  struct Name {                                    \
    static constexpr std::string_view tag = #Name; \
    __VA_ARGS__ value{};                           \
    bool operator==(const Name&) const = default;  \
  }

// Members of a tagged union `Name` deriving from `Name##Variants`, after its `using Variant = ...`.
#define KORVANE_IPC_UNION_MEMBERS(Name)                                                          \
  Variant value;                                                                                 \
  Name() = default;                                                                              \
  template <class T>                                                                             \
  requires(!std::same_as<std::remove_cvref_t<T>, Name> && std::is_constructible_v<Variant, T&&>) \
      Name(T&& alternative)                                                                      \
      : value(std::forward<T>(alternative)) {}                                                   \
  bool operator==(const Name& other) const {                                                     \
    return value == other.value;                                                                 \
  }
