// Readers and writers shared by every type the IPC messages carry. Internal to the ipc module.
//
// Codec<T>::write appends T's JSON form; Codec<T>::read reads T from the next value of a cursor over
// the frame's text and returns false when that value is not a T. Readers take what they need straight
// from the text and skip the rest without building anything. They may leave `out` partly filled and
// the cursor anywhere on failure: a failed read always fails the whole message, which is discarded.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "input_key.hpp"
#include "ipc/data.hpp"
#include "privacy_mode_state.hpp"
#include "vmk_common/config/records.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmk_common/json_writer.hpp"

namespace korvane::ipc::detail {

using vmk_common::json::Cursor;
using vmk_common::json::Number;
using vmk_common::json::Type;
using vmk_common::json::Writer;
using Ctx = ReadContext;

// Arrays and objects may nest at most this deep (the outermost value is level 1). The cursor counts
// every container a reader opens, so decoding stops at the first one past the limit; values kept for
// later conversion (their "c" came before "t") are checked whole when kept, skipped members inside
// them included, while other skipped members do not count.
inline constexpr std::uint32_t max_depth = 127;

template <class T>
struct Codec;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The index of `name` in `names`, or none.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name);

// The value of a one-member tag object: null, or in a kept copy also {}.
bool read_unit_value(Cursor& c, Ctx ctx);

// A bare variant name: "Name", or {"Name":null} (in a kept copy also {"Name":{}}).
std::optional<std::size_t> read_bare_name(Cursor& c, Ctx ctx, std::span<const std::string_view> names);

// Passes over the array at `c` and counts its elements, so that a list can be given its exact size
// before it is read from a cursor over `text` (`elements_at`): a growing list would hold up to
// twice its elements.
struct ArrayText {
  std::string_view text;
  std::size_t size = 0;
  std::uint32_t depth = 0;
  std::uint32_t max_depth = 0;
  Cursor elements_at() const {
    Cursor items(text, max_depth, depth);
    (void)items.begin_array();  // `text` is an array: it was passed over as one
    return items;
  }
};
bool capture_array(Cursor& c, ArrayText& out);

// ---------------------------------------------------------------------------------------------
// Scalars and containers

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static bool read(Cursor& c, Ctx, std::string& out) { return c.string(out); }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool b) { w.boolean(b); }
  static bool read(Cursor& c, Ctx, bool& out) { return c.boolean(out); }
};

template <class I>
requires(std::integral<I> && !std::same_as<I, bool>) struct Codec<I> {
  static void write(Writer& w, I i) { w.integer(i); }
  static bool read(Cursor& c, Ctx, I& out) { return c.integer(out); }
};

template <>
struct Codec<float> {
  static void write(Writer& w, float f) { w.float32(f); }
  static bool read(Cursor& c, Ctx, float& out);
};

// Byte strings: arrays of integers 0 to 255.
template <>
struct Codec<Bytes> {
  static void write(Writer& w, const Bytes& b) { w.bytes(b); }
  static bool read(Cursor& c, Ctx, Bytes& out);
};

// A byte string that may also arrive as a JSON string, whose UTF-8 bytes become the content.
bool read_buffer(Cursor& c, Ctx ctx, Bytes& out);

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
  static bool read(Cursor& c, Ctx ctx, std::optional<T>& out) {
    if (c.peek() == Type::Null) {
      out.reset();
      return c.null();
    }
    return Codec<T>::read(c, ctx, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& list) {
    w.raw('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) w.raw(',');
      Codec<T>::write(w, list[i]);
    }
    w.raw(']');
  }
  static bool read(Cursor& c, Ctx ctx, std::vector<T>& out) {
    ArrayText array;
    if (!capture_array(c, array)) return false;
    out.clear();
    out.reserve(array.size);
    Cursor items = array.elements_at();
    while (items.element()) {
      if (!Codec<T>::read(items, ctx, out.emplace_back())) return false;
    }
    return items.ok();
  }
};

// Tuples are arrays of exactly their length; an absent optional element is a null.
template <class... T>
struct TupleCodec {
  template <class Tuple>
  static void write(Writer& w, const Tuple& t) {
    w.raw('[');
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I ? w.raw(',') : void(), Codec<T>::write(w, std::get<I>(t))), ...);
    }
    (std::index_sequence_for<T...>{});
    w.raw(']');
  }
  template <class Tuple>
  static bool read(Cursor& c, Ctx ctx, Tuple& out) {
    if (!c.begin_array()) return false;
    const bool all = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((c.element() && Codec<T>::read(c, ctx, std::get<I>(out))) && ...);
    }
    (std::index_sequence_for<T...>{});
    return all && !c.element() && c.ok();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> : TupleCodec<A, B> {};
template <class... T>
struct Codec<std::tuple<T...>> : TupleCodec<T...> {};

// Maps with text keys are objects; a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& map) {
    w.raw('{');
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) w.raw(',');
      first = false;
      w.string(key);
      w.raw(':');
      Codec<T>::write(w, value);
    }
    w.raw('}');
  }
  static bool read(Cursor& c, Ctx ctx, std::map<std::string, T>& out) {
    if (!c.begin_object()) return false;
    out.clear();
    std::string_view key;
    while (c.member(key)) {
      std::string name(key);  // before the value: reading it may read other keys
      T value{};
      if (!Codec<T>::read(c, ctx, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return c.ok();
  }
};

// An outcome: {"Ok":value} or {"Err":"text"}.
template <class T>
struct Codec<vmk_common::Expected<T, std::string>> {
  static void write(Writer& w, const vmk_common::Expected<T, std::string>& r) {
    if (r) {
      w.raw("{\"Ok\":");
      Codec<T>::write(w, *r);
    } else {
      w.raw("{\"Err\":");
      w.string(r.error());
    }
    w.raw('}');
  }
  static bool read(Cursor& c, Ctx ctx, vmk_common::Expected<T, std::string>& out) {
    std::string_view key;
    if (!c.begin_object() || !c.member(key)) return false;
    if (key == "Ok") {
      out.emplace();
      if (!Codec<T>::read(c, ctx, *out)) return false;
    } else if (key == "Err") {
      std::string err;
      if (!Codec<std::string>::read(c, ctx, err)) return false;
      out = std::unexpected(std::move(err));
    } else {
      return false;
    }
    return !c.member(key) && c.ok();
  }
};

// ---------------------------------------------------------------------------------------------
// Records: objects whose members are named fields, written in declaration order.

// How a field's value is read; Default uses Codec<T>.
struct DefaultForm {};
struct BufferForm {};  // a byte string that may also be a JSON string
struct StrictForm {};  // inside a lenient record: read strictly all the same

template <class R, class T, class Form>
struct Field {
  std::string_view name;
  T R::*member;
};

template <class Form = DefaultForm, class R, class T>
constexpr Field<R, T, Form> field(std::string_view name, T R::*member) {
  return {name, member};
}

// Field lists of the records, specialised beside each record's codec.
template <class R>
inline constexpr auto fields_of = nullptr;

template <class T, class Form>
struct FieldCodec {
  static void write(Writer& w, const T& v) { Codec<T>::write(w, v); }
  static bool read(Cursor& c, Ctx ctx, T& out) { return Codec<T>::read(c, ctx, out); }
};
template <class T>
struct FieldCodec<T, BufferForm> {
  static void write(Writer& w, const T& v) { Codec<T>::write(w, v); }
  static bool read(Cursor& c, Ctx ctx, T& out) { return read_buffer(c, ctx, out); }
};

template <class F>
struct FieldOf;
template <class R, class T, class Form>
struct FieldOf<Field<R, T, Form>> {
  using type = T;
  using form = Form;
};
template <class Fd>
using FieldCodecOf = FieldCodec<typename FieldOf<Fd>::type, typename FieldOf<Fd>::form>;

template <class R, class... F>
void write_fields(Writer& w, const R& record, const std::tuple<F...>& fields) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I ? w.raw(',') : void(), w.key(std::get<I>(fields).name),
      FieldCodecOf<F>::write(w, record.*(std::get<I>(fields).member))),
     ...);
  }
  (std::index_sequence_for<F...>{});
}

template <class R, class... F>
void write_record(Writer& w, const R& record, const std::tuple<F...>& fields) {
  w.raw('{');
  write_fields(w, record, fields);
  w.raw('}');
}

// Calls `fn(field, bit)` for the field named `key`; false when no field has that name.
template <class... F, class Fn>
bool with_field(const std::tuple<F...>& fields, std::string_view key, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (
        (std::get<I>(fields).name == key ? (fn(std::get<I>(fields), std::uint32_t{1} << I), true) : false) ||
        ...);
  }
  (std::index_sequence_for<F...>{});
}

// Reads the members of the object just opened on `c` that name a field, each with `read(field)`;
// other members are skipped. The set of fields seen, or nothing when a field repeats or a read fails.
template <class... F, class Read>
std::optional<std::uint32_t> read_object_fields(Cursor& c, const std::tuple<F...>& fields, Read&& read) {
  static_assert(sizeof...(F) < 32);
  std::uint32_t seen = 0;
  std::string_view key;
  while (c.member(key)) {
    bool ok = true;
    const bool named = with_field(fields, key, [&](const auto& f, std::uint32_t bit) {
      ok = (seen & bit) == 0 && read(f);
      seen |= bit;
    });
    if (!named) ok = c.skip();
    if (!ok) return std::nullopt;
  }
  if (!c.ok()) return std::nullopt;
  return seen;
}

// A strict record: an object only, every field exactly once, other members skipped.
template <class R, class... F>
bool read_record(Cursor& c, Ctx ctx, R& out, const std::tuple<F...>& fields) {
  if (!c.begin_object()) return false;
  const auto seen = read_object_fields(c, fields, [&](const auto& f) {
    return FieldCodecOf<std::remove_cvref_t<decltype(f)>>::read(c, ctx, out.*(f.member));
  });
  return seen && *seen == (std::uint32_t{1} << sizeof...(F)) - 1;
}

// ---------------------------------------------------------------------------------------------
// Adjacently tagged unions: {"t":name,"c":content}, {"c":content,"t":name} or [name, content].

// Reads the content of variant `index` into `target` from `content`, or, with no content cursor,
// makes the variant without its "c".
using ContentReader = bool (*)(void* target, std::size_t index, Cursor* content, Ctx ctx);

// Reads an object or two-element array as tag and content under the envelope rules, handing the
// content to `read` as soon as the tag is known; false when the value is not a well-formed envelope
// of a variant in `names` or `read` fails. A "c" before its "t" is passed over and checked as a kept
// generic value, then read again from its text once the tag is known.
bool read_tagged(Cursor& c, Ctx ctx, std::span<const std::string_view> names, ContentReader read,
                 void* target);

template <class A>
concept UnitAlt = std::is_empty_v<A>;
template <class A>
concept ValueAlt = requires(A& a) {
  a.value;
};

// The content of one variant struct.
template <class A>
struct AltCodec {
  static constexpr bool may_omit = [] {
    if constexpr (UnitAlt<A>) {
      return true;
    } else if constexpr (ValueAlt<A>) {
      return is_optional_v<decltype(A::value)>;
    } else {
      return false;
    }
  }();

  static void write(Writer& w, const A& a) {
    if constexpr (ValueAlt<A>) {
      Codec<decltype(A::value)>::write(w, a.value);
    } else {
      write_record(w, a, fields_of<A>);
    }
  }
  static bool read(Cursor& c, Ctx ctx, A& a) {
    if constexpr (UnitAlt<A>) {
      return c.null();
    } else if constexpr (ValueAlt<A>) {
      return Codec<decltype(A::value)>::read(c, ctx, a.value);
    } else {
      return read_record(c, ctx, a, fields_of<A>);
    }
  }
};

template <class E>
struct TaggedCodec {
  using V = typename E::Variant;
  static constexpr std::size_t size = std::variant_size_v<V>;

  template <std::size_t... I>
  static constexpr auto make_names(std::index_sequence<I...>) {
    return std::array<std::string_view, size>{std::variant_alternative_t<I, V>::tag...};
  }
  static constexpr std::array<std::string_view, size> names = make_names(std::make_index_sequence<size>{});

  template <std::size_t... I>
  static constexpr auto make_may_omit(std::index_sequence<I...>) {
    return std::array<bool, size>{AltCodec<std::variant_alternative_t<I, V>>::may_omit...};
  }

  using ReadFn = bool (*)(Cursor&, Ctx, E&);
  using AbsentFn = void (*)(E&);
  template <std::size_t I>
  static bool read_alt(Cursor& c, Ctx ctx, E& out) {
    return AltCodec<std::variant_alternative_t<I, V>>::read(c, ctx, out.value.template emplace<I>());
  }
  template <std::size_t I>
  static void absent_alt(E& out) {
    out.value.template emplace<I>();
  }
  template <std::size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<ReadFn, size>{&read_alt<I>...};
  }
  template <std::size_t... I>
  static constexpr auto make_absents(std::index_sequence<I...>) {
    return std::array<AbsentFn, size>{
        (AltCodec<std::variant_alternative_t<I, V>>::may_omit ? &absent_alt<I> : nullptr)...};
  }

  static void write(Writer& w, const E& e) {
    std::visit(
        [&w]<class A>(const A& a) {
          w.raw("{\"t\":\"");
          w.raw(A::tag);
          w.raw('"');
          if constexpr (!UnitAlt<A>) {
            w.raw(",\"c\":");
            AltCodec<A>::write(w, a);
          }
          w.raw('}');
        },
        e.value);
  }

  static bool read_content(void* target, std::size_t index, Cursor* content, Ctx ctx) {
    static constexpr auto readers = make_readers(std::make_index_sequence<size>{});
    static constexpr auto absents = make_absents(std::make_index_sequence<size>{});
    E& out = *static_cast<E*>(target);
    if (!content) {
      const AbsentFn absent = absents[index];
      if (absent) absent(out);
      return absent != nullptr;
    }
    return readers[index](*content, ctx, out);
  }

  static bool read(Cursor& c, Ctx ctx, E& out) { return read_tagged(c, ctx, names, &read_content, &out); }
};

// ---------------------------------------------------------------------------------------------
// Codecs defined beside their types.

template <>
struct Codec<vmk_common::config::Socks5Server> {
  static void write(Writer& w, const vmk_common::config::Socks5Server& s);
  static bool read(Cursor& c, Ctx ctx, vmk_common::config::Socks5Server& out);
};
template <>
struct Codec<vmk_common::config::Config> {
  static void write(Writer& w, const vmk_common::config::Config& c);
  static bool read(Cursor& c, Ctx ctx, vmk_common::config::Config& out);
};
template <>
struct Codec<vmk_common::config::Config2> {
  static void write(Writer& w, const vmk_common::config::Config2& c);
  static bool read(Cursor& c, Ctx ctx, vmk_common::config::Config2& out);
};

#define KORVANE_IPC_DECLARE_CODEC(T, write_fn, read_fn)                           \
  template <>                                                                     \
  struct Codec<T> {                                                               \
    static void write(Writer& w, const T& v) { write_fn(w, v); }                  \
    static bool read(Cursor& c, Ctx ctx, T& out) { return read_fn(c, ctx, out); } \
  }

KORVANE_IPC_DECLARE_CODEC(FS, fs_to_json, fs_from_json);
KORVANE_IPC_DECLARE_CODEC(DataKeyboard, data_keyboard_to_json, data_keyboard_from_json);
KORVANE_IPC_DECLARE_CODEC(DataKeyboardResponse, data_keyboard_response_to_json,
                          data_keyboard_response_from_json);
KORVANE_IPC_DECLARE_CODEC(DataMouse, data_mouse_to_json, data_mouse_from_json);
KORVANE_IPC_DECLARE_CODEC(DataControl, data_control_to_json, data_control_from_json);
KORVANE_IPC_DECLARE_CODEC(InputKey, input_key_to_json, input_key_from_json);
KORVANE_IPC_DECLARE_CODEC(InputMouseButton, mouse_button_to_json, mouse_button_from_json);
KORVANE_IPC_DECLARE_CODEC(DataPortableService, data_portable_service_to_json,
                          data_portable_service_from_json);
KORVANE_IPC_DECLARE_CODEC(CustomEvent, custom_event_to_json, custom_event_from_json);
KORVANE_IPC_DECLARE_CODEC(PrivacyModeState, privacy_mode_state_to_json, privacy_mode_state_from_json);

#undef KORVANE_IPC_DECLARE_CODEC

template <>
struct Codec<korvane::ipc::Cursor> {
  static void write(Writer& w, const korvane::ipc::Cursor& c);
  static bool read(Cursor& c, Ctx ctx, korvane::ipc::Cursor& out);
};

}  // namespace korvane::ipc::detail
