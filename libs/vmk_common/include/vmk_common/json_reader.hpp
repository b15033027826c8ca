// The project's one JSON reader: strict RFC 8259 text (no comments, trailing commas, leading zeros,
// byte order mark, unescaped control characters or trailing bytes other than whitespace; strings
// must be valid UTF-8) read into a read-only document that keeps every member of every object in
// text order, duplicates included, so callers decide what a repeated key means.
//
// Nodes sit in one flat array in document order, so parsing, walking, skipping a subtree and
// destroying the document never recurse, however deep the text nests. A document holds at most one
// node per two bytes of text and one byte of string storage per byte of text, and a parse given a
// depth limit stops at the first container past it.
//
// `Cursor` reads the same grammar without building anything: its caller asks for the value it
// expects next and reads or skips it, so a decoder driven by a schema holds only what it keeps.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// A value, or the key of an object member, which comes right before the member's value (a String
// node outside the values of its object).
struct Node {
  std::uint32_t end = 0;  // index one past the last node of this subtree
  Type type = Type::Null;
  bool boolean = false;
  bool member = false;  // a member's value: its key is the node before it
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
    std::uint64_t count;  // elements of an array, members of an object
    struct {
      std::uint32_t off;
      std::uint32_t len;
    } str;
  } v{};
};

// A number as the reader gives it: Int, Uint, Float or HugeNumber, with the value of its type.
struct Number {
  Type type = Type::Uint;
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
  } v{};

  // An integer that fits `I` exactly; false for fractions, exponents and out-of-range values.
  template <std::integral I>
  bool get_integer(I& out) const {
    if (type == Type::Int) {
      if (!std::in_range<I>(v.i)) return false;
      out = static_cast<I>(v.i);
      return true;
    }
    if (type == Type::Uint) {
      if (!std::in_range<I>(v.u)) return false;
      out = static_cast<I>(v.u);
      return true;
    }
    return false;
  }
};

// No limit on how deep arrays and objects nest.
inline constexpr std::uint32_t kNoDepthLimit = 0xFFFFFFFFu;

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
  std::uint32_t size() const { return static_cast<std::uint32_t>(node().v.count); }
  // The deepest level of any array or object in this subtree, counting this value as level 1 when
  // it is one; 0 when there is none.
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
    // In an object, `index` is a member's key node and `step` 1: the value follows its key.
    Iterator(const Document* doc, std::uint32_t index, std::uint32_t step)
        : doc_(doc), index_(index), step_(step) {}
    Value operator*() const { return {doc_, index_ + step_}; }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    const Document* doc_;
    std::uint32_t index_;
    std::uint32_t step_;
  };
  struct Children {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Children children() const;
  Value first_child() const { return {doc_, index_ + 1 + (type() == Type::Object ? 1u : 0u)}; }
  // The next element or member of the same parent; only meaningful when one exists.
  Value next_sibling() const;

 private:
  const Node& node() const;

  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Document {
 public:
  // None when the text is not exactly one strict JSON value, surrounded by whitespace at most, or
  // when its arrays and objects nest deeper than `max_depth` (the outermost value is level 1); the
  // parse stops at the first container past the limit.
  static std::optional<Document> parse(std::string_view text, std::uint32_t max_depth = kNoDepthLimit);

  Value root() const { return {this, 0}; }
  // Bytes the document holds for its nodes and strings.
  std::size_t storage_bytes() const { return nodes_.capacity() * sizeof(Node) + strings_size_; }

 private:
  friend class Value;
  friend struct Parser;

  std::vector<Node> nodes_;
  std::unique_ptr<char[]> strings_;  // every string and key after escape processing
  std::size_t strings_size_ = 0;
};

// A pull reader over one strict JSON text. Each call reads what the caller expects next; a call
// that finds something else, or text that is not JSON, returns false, and after malformed text the
// cursor fails every further call (`ok()` false). Containers are walked with `element()` and
// `member()`, which return false at the closing bracket (and on malformed text). `skip()` checks a
// value for well-formedness with one bit per open container and keeps nothing, whatever its size;
// only containers opened through `begin_array`/`begin_object` count towards the depth limit.
class Cursor {
 public:
  // `max_depth` bounds the containers opened through this cursor, counting from `base_depth`
  // (the depth at which the text stands in a larger document).
  explicit Cursor(std::string_view text, std::uint32_t max_depth = kNoDepthLimit,
                  std::uint32_t base_depth = 0);

  bool ok() const { return ok_; }
  std::uint32_t depth() const { return depth_; }
  std::uint32_t max_depth() const { return max_depth_; }

  // The type of the next value without reading it: Null, Bool, String, Array, Object, or Uint for
  // any number; none when no value starts there.
  std::optional<Type> peek();

  bool null();
  bool boolean(bool& out);
  // Any number; its type tells integers from the rest.
  bool number(Number& out);
  // An integer that fits `I`. A number that does not fit is still consumed and the cursor stays usable.
  template <std::integral I>
  bool integer(I& out) {
    Number n;
    return number(n) && n.get_integer(out);
  }
  // A string after escape processing, written straight into `out` (std::string or a byte vector),
  // which holds no more than the string's text.
  template <class S>
  bool string(S& out) {
    const char* start = nullptr;
    std::size_t raw = 0;
    bool escaped = false;
    if (!scan_string(start, raw, escaped)) return false;
    out.resize(raw);
    if (raw != 0) out.resize(unescape(start, raw, escaped, reinterpret_cast<char*>(out.data())));
    return true;
  }

  bool begin_array();
  bool begin_object();
  // Whether another element follows; false at the closing bracket, which is consumed.
  bool element();
  // Whether another member follows, with its key (valid until the next key is read); false at the
  // closing brace, which is consumed.
  bool member(std::string_view& key);

  // Checks and passes over one value.
  bool skip();
  // Passes over one value and gives its text, to be read again by a cursor of its own. With
  // `as_kept`, the value must also be one a generic JSON value can hold: its containers within
  // the depth limit counted from here, and every number with a value.
  bool capture(std::string_view& text, bool as_kept);

  // True when the text ends here, but for whitespace.
  bool finish();

 private:
  bool fail() {
    ok_ = false;
    p_ = end_;
    return false;
  }
  void skip_ws();
  bool scan_string(const char*& start, std::size_t& raw, bool& escaped);
  static std::size_t unescape(const char* start, std::size_t raw, bool escaped, char* out);
  bool skip_value(bool as_kept);
  // Enters the array or object that `open` starts, counting it against the depth limit.
  bool begin_container(char open);
  bool next_in(char close);

  const unsigned char* p_;
  const unsigned char* end_;
  std::uint32_t max_depth_;
  std::uint32_t depth_;
  bool first_ = false;  // the innermost open container has given no element yet
  bool ok_ = true;
  std::string key_;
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
  if (!node().member) return {};
  const Node& k = doc_->nodes_[index_ - 1];
  return {doc_->strings_.get() + k.v.str.off, k.v.str.len};
}

inline Value::Iterator& Value::Iterator::operator++() {
  index_ = doc_->nodes_[index_ + step_].end;
  return *this;
}

inline Value::Children Value::children() const {
  const std::uint32_t step = type() == Type::Object ? 1 : 0;
  return {{doc_, index_ + 1, step}, {doc_, node().end, step}};
}

inline Value Value::next_sibling() const {
  const Node& n = node();
  return {doc_, n.end + (n.member ? 1u : 0u)};
}

}  // namespace vmk_common::json
