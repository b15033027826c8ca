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

namespace {

// The value of a one-member tag object: null, or in a kept copy also {}.
bool is_unit_value(Value v, Ctx ctx) {
  return v.is_null() || (ctx.buffered && is_empty_object(v));
}

// "t" of the object form: a name, or {"Name":null}.
std::optional<std::size_t> object_form_tag(Value t, Ctx ctx, std::span<const std::string_view> names) {
  if (t.type() == Type::String) return find_name(names, t.string());
  if (t.type() == Type::Object && t.size() == 1) {
    const Value m = t.first_child();
    if (!is_unit_value(m, ctx)) return std::nullopt;
    return find_name(names, m.key());
  }
  return std::nullopt;
}

// First element of the array form: a name, or in a kept copy also the variant's index.
std::optional<std::size_t> array_form_tag(Value t, Ctx ctx, std::span<const std::string_view> names) {
  if (t.type() == Type::String) return find_name(names, t.string());
  if (ctx.buffered && t.type() == Type::Uint && t.uint_value() < names.size()) {
    return static_cast<std::size_t>(t.uint_value());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> read_bare_name(Value v, Ctx ctx, std::span<const std::string_view> names) {
  return object_form_tag(v, ctx, names);
}

bool split_tagged(Value v, Ctx ctx, std::span<const std::string_view> names, TaggedParts& out) {
  if (v.type() == Type::Array) {
    // [tag, content]; the content is required even for variants without payload.
    if (v.size() != 2) return false;
    const Value tag = v.first_child();
    const auto index = array_form_tag(tag, ctx, names);
    if (!index) return false;
    out = {*index, true, tag.next_sibling(), ctx};
    return true;
  }
  if (v.type() != Type::Object) return false;

  enum class State { None, Tag, Kept, Done } state = State::None;
  std::optional<std::size_t> index;
  Value content;
  Ctx content_ctx = ctx;
  for (Value m : v.children()) {
    const std::string_view key = m.key();
    if (key == "t") {
      if (state != State::None && state != State::Kept) return false;
      index = object_form_tag(m, ctx, names);
      if (!index) return false;
      if (state == State::Kept) {
        // The kept content is converted once the tag is known. As a decoded generic value it is
        // subject to the nesting limit in full, members that end up skipped included, and every
        // number in it must have a value.
        if (!ctx.buffered && (content.subtree_depth() > max_depth || content.has_huge_number())) return false;
        content_ctx.buffered = true;
        state = State::Done;
      } else {
        state = State::Tag;
      }
    } else if (key == "c") {
      if (state == State::None) {
        state = State::Kept;
      } else if (state == State::Tag) {
        state = State::Done;
      } else {
        return false;
      }
      content = m;
    }
    // Any other member is skipped, whatever it holds.
  }
  if (state == State::Tag) {
    out = {*index, false, {}, ctx};
    return true;
  }
  if (state != State::Done) return false;
  out = {*index, true, content, content_ctx};
  return true;
}

bool Codec<float>::read(Value v, Ctx, float& out) {
  switch (v.type()) {
    case Type::Int:
      out = static_cast<float>(v.int_value());
      return true;
    case Type::Uint:
      out = static_cast<float>(v.uint_value());
      return true;
    case Type::Float: {
      // Round to nearest single precision; beyond the largest float (from half a unit above it on)
      // the result is infinite, as an IEEE conversion gives.
      const double d = v.float_value();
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

bool Codec<Bytes>::read(Value v, Ctx, Bytes& out) {
  if (v.type() != Type::Array) return false;
  out.resize(v.size());
  std::size_t i = 0;
  for (Value e : v.children()) {
    if (!e.get_integer(out[i++])) return false;
  }
  return true;
}

bool read_buffer(Value v, Ctx ctx, Bytes& out) {
  if (v.type() == Type::String) {
    const std::string_view s = v.string();
    out.assign(s.begin(), s.end());
    return true;
  }
  return Codec<Bytes>::read(v, ctx, out);
}

}  // namespace korvane::ipc::detail
