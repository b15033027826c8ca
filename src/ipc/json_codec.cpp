#include "ipc/json_codec.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

namespace korvane::ipc::detail {

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

bool read_unit_value(Cursor& c, Ctx ctx) {
  if (c.peek() == Type::Object && ctx.buffered) {
    std::string_view key;
    return c.begin_object() && !c.member(key) && c.ok();
  }
  return c.null();
}

namespace {

// After the key of a one-member tag object: its unit value and the end of the object.
std::optional<std::size_t> finish_tag_object(Cursor& c, Ctx ctx, std::optional<std::size_t> index) {
  std::string_view key;
  if (!index || !read_unit_value(c, ctx) || c.member(key) || !c.ok()) return std::nullopt;
  return index;
}

// A tag given as a string.
std::optional<std::size_t> string_tag(Cursor& c, std::span<const std::string_view> names) {
  std::string name;
  if (!c.string(name)) return std::nullopt;
  return find_name(names, name);
}

// "t" of the object form: a name, or {"Name":null}.
std::optional<std::size_t> object_form_tag(Cursor& c, Ctx ctx, std::span<const std::string_view> names) {
  const auto type = c.peek();
  if (type == Type::String) return string_tag(c, names);
  if (type == Type::Object) {
    std::string_view key;
    if (!c.begin_object() || !c.member(key)) return std::nullopt;
    return finish_tag_object(c, ctx, find_name(names, key));
  }
  return std::nullopt;
}

// First element of the array form: a name, or in a kept copy also the variant's index.
std::optional<std::size_t> array_form_tag(Cursor& c, Ctx ctx, std::span<const std::string_view> names) {
  const auto type = c.peek();
  if (type == Type::String) return string_tag(c, names);
  Number n;
  if (ctx.buffered && type == Type::Uint && c.number(n) && n.type == Type::Uint && n.v.u < names.size()) {
    return static_cast<std::size_t>(n.v.u);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> read_bare_name(Cursor& c, Ctx ctx, std::span<const std::string_view> names) {
  return object_form_tag(c, ctx, names);
}

bool read_tagged(Cursor& c, Ctx ctx, std::span<const std::string_view> names, ContentReader read,
                 void* target) {
  const auto type = c.peek();
  if (type == Type::Array) {
    // [tag, content]; the content is required even for variants without payload.
    if (!c.begin_array() || !c.element()) return false;
    const auto index = array_form_tag(c, ctx, names);
    if (!index || !c.element() || !read(target, *index, &c, ctx)) return false;
    return !c.element() && c.ok();
  }
  if (type != Type::Object || !c.begin_object()) return false;

  enum class State { None, Tag, Kept, Done } state = State::None;
  std::optional<std::size_t> index;
  std::string_view kept;
  std::uint32_t kept_depth = 0;
  std::string_view key;
  while (c.member(key)) {
    if (key == "t") {
      if (state != State::None && state != State::Kept) return false;
      index = object_form_tag(c, ctx, names);
      if (!index) return false;
      if (state == State::Kept) {
        // The kept content, read again from its text now that the tag is known.
        Ctx kept_ctx = ctx;
        kept_ctx.buffered = true;
        Cursor content(kept, c.max_depth(), kept_depth);
        if (!read(target, *index, &content, kept_ctx) || !content.finish()) return false;
        state = State::Done;
      } else {
        state = State::Tag;
      }
    } else if (key == "c") {
      if (state == State::None) {
        // As a decoded generic value the kept content is subject to the nesting limit in full,
        // members that end up skipped included, and every number in it must have a value. Inside a
        // kept copy that has been checked already.
        kept_depth = c.depth();
        if (!c.capture(kept, !ctx.buffered)) return false;
        state = State::Kept;
      } else if (state == State::Tag) {
        if (!read(target, *index, &c, ctx)) return false;
        state = State::Done;
      } else {
        return false;
      }
    } else if (!c.skip()) {
      // Any other member is skipped, whatever it holds, once it is known to be well-formed.
      return false;
    }
  }
  if (!c.ok()) return false;
  if (state == State::Tag) return read(target, *index, nullptr, ctx);
  return state == State::Done;
}

bool Codec<float>::read(Cursor& c, Ctx, float& out) {
  Number n;
  if (!c.number(n)) return false;
  switch (n.type) {
    case Type::Int:
      out = static_cast<float>(n.v.i);
      return true;
    case Type::Uint:
      out = static_cast<float>(n.v.u);
      return true;
    case Type::Float: {
      // Round to nearest single precision; beyond the largest float (from half a unit above it on)
      // the result is infinite, as an IEEE conversion gives.
      const double d = n.v.f;
      constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
      constexpr float inf = std::numeric_limits<float>::infinity();
      if (std::fabs(d) >= overflow) {
        out = std::signbit(d) ? -inf : inf;
      } else if (std::fabs(d) > static_cast<double>(FLT_MAX)) {
        out = std::signbit(d) ? -FLT_MAX : FLT_MAX;
      } else {
        out = static_cast<float>(d);
      }
      return true;
    }
    default:
      return false;
  }
}

bool capture_array(Cursor& c, ArrayText& out) {
  if (c.peek() != Type::Array) return false;
  out.depth = c.depth();
  out.max_depth = c.max_depth();
  if (!c.capture(out.text, false)) return false;
  Cursor count(out.text);
  if (!count.begin_array()) return false;
  out.size = 0;
  for (; count.element(); ++out.size) {
    if (!count.skip()) return false;
  }
  return count.ok();
}

bool Codec<Bytes>::read(Cursor& c, Ctx, Bytes& out) {
  ArrayText array;
  if (!capture_array(c, array)) return false;
  out.resize(array.size);
  Cursor items = array.elements_at();
  for (std::uint8_t& b : out) {
    if (!items.element() || !items.integer(b)) return false;
  }
  return !items.element() && items.ok();
}

bool read_buffer(Cursor& c, Ctx ctx, Bytes& out) {
  if (c.peek() == Type::String) return c.string(out);
  return Codec<Bytes>::read(c, ctx, out);
}

}  // namespace korvane::ipc::detail
