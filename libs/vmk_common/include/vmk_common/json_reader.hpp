// The project's one JSON reader: strict RFC 8259 text (no comments, trailing commas, leading zeros,
// byte order mark, unescaped control characters or trailing bytes other than whitespace; strings
// must be valid UTF-8) read into a read-only document that keeps every member of every object in
// text order, duplicates included, so callers decide what a repeated key means.
//
// Nodes sit in one flat array in document order, so parsing, walking, skipping a subtree and
// destroying the document never recurse, however deep the text nests.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vmk_common::json {

enum class Type : std::uint8_t {
  Null,
  Bool,
  Int,    // integers written with a minus sign that fit 64 bits
  Uint,   // other integers that fit 64 bits
  Float,  // numbers with a fraction or an exponent, and integers beyond 64 bits
  // A well-formed number beyond the range of a double. It has no value: a caller that only skips
  // it succeeds, any reading of it as a number fails.
  HugeNumber,
  String,
  Array,
  Object,
};

struct Node {
  Type type = Type::Null;
  bool boolean = false;
  std::uint32_t depth = 0;  // 1 for the outermost value
  std::uint32_t end = 0;    // index one past the last node of this subtree
  std::uint32_t count = 0;  // elements of an array, members of an object
  std::uint32_t key_off = 0;
  std::uint32_t key_len = 0;  // the member's key when the parent is an object
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
    struct {
      std::uint32_t off;
      std::uint32_t len;
    } str;
  } v{};
};

class Document;

class Value {
 public:
  // No value: what `unique_members` gives for a member that is absent.
  Value() = default;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  bool present() const { return doc_ != nullptr; }
  Type type() const { return node().type; }
  bool is_null() const { return type() == Type::Null; }
  bool is_container() const { return type() == Type::Array || type() == Type::Object; }
  bool boolean() const { return node().boolean; }
  double float_value() const { return node().v.f; }
  std::int64_t int_value() const { return node().v.i; }
  std::uint64_t uint_value() const { return node().v.u; }
  std::string_view string() const;
  // The key under which this value stands in its parent object.
  std::string_view key() const;
  std::uint32_t size() const { return node().count; }
  std::uint32_t depth() const { return node().depth; }
  // The deepest level of any array or object in this subtree, itself included; 0 when there is none.
  std::uint32_t subtree_depth() const;
  // Whether the subtree holds a number beyond the range of a double.
  bool has_huge_number() const;

  // An integer that fits `I` exactly; false for fractions, exponents, other types and out-of-range values.
  template <std::integral I>
  bool get_integer(I& out) const {
    const Node& n = node();
    if (n.type == Type::Int) {
      if (!std::in_range<I>(n.v.i)) return false;
      out = static_cast<I>(n.v.i);
      return true;
    }
    if (n.type == Type::Uint) {
      if (!std::in_range<I>(n.v.u)) return false;
      out = static_cast<I>(n.v.u);
      return true;
    }
    return false;
  }

  // Children of an array or object, in text order.
  class Iterator {
   public:
    Iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    Value operator*() const { return {doc_, index_}; }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    const Document* doc_;
    std::uint32_t index_;
  };
  struct Children {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Children children() const;
  Value first_child() const { return {doc_, index_ + 1}; }
  // The next element or member of the same parent; only meaningful when one exists.
  Value next_sibling() const;

 private:
  const Node& node() const;

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Document {
 public:
  // None when the text is not exactly one strict JSON value, surrounded by whitespace at most.
  static std::optional<Document> parse(std::string_view text);

  Value root() const { return {this, 0}; }

 private:
  friend class Value;
  friend struct Parser;

  std::vector<Node> nodes_;
  std::unique_ptr<char[]> strings_;  // every string and key after escape processing
};

// The members of `object` named in `names`: element i is the member named names[i], or no value
// (`present()` false) when there is none. Other members are skipped, whatever they hold. None when
// `object` is not an object or one of the named members occurs twice: the reading of strict records.
template <std::size_t N>
std::optional<std::array<Value, N>> unique_members(Value object,
                                                   const std::array<std::string_view, N>& names) {
  if (object.type() != Type::Object) return std::nullopt;
  std::array<Value, N> found{};
  for (Value m : object.children()) {
    const std::string_view key = m.key();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] != key) continue;
      if (found[i].present()) return std::nullopt;
      found[i] = m;
      break;
    }
  }
  return found;
}

inline const Node& Value::node() const {
  return doc_->nodes_[index_];
}

inline std::string_view Value::string() const {
  const Node& n = node();
  return {doc_->strings_.get() + n.v.str.off, n.v.str.len};
}

inline std::string_view Value::key() const {
  const Node& n = node();
  return {doc_->strings_.get() + n.key_off, n.key_len};
}

inline Value::Iterator& Value::Iterator::operator++() {
  index_ = doc_->nodes_[index_].end;
  return *this;
}

inline Value::Children Value::children() const {
  return {{doc_, index_ + 1}, {doc_, node().end}};
}

inline Value Value::next_sibling() const {
  return {doc_, node().end};
}

}  // namespace vmk_common::json
