#include "vmk_common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "vmk_common/utf8.hpp"

namespace vmk_common::json {
namespace {

// Bytes that stand for themselves inside a string: printable ASCII other than the quotation mark
// and the backslash. Bytes from 0x80 on begin a UTF-8 sequence and are checked apart.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr bool is_ws(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Whether any of the eight bytes of `w` is not plain: below 0x20, '"', '\\' or from 0x80 on.
// Each test is exact about whether some byte matches, which is all the caller needs.
inline bool any_special(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (w & highs)) != 0;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p, which moves past them.
bool hex4(const unsigned char*& p, const unsigned char* end, std::uint32_t& cp) {
  if (end - p < 4) return false;
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p[k]);
    if (h < 0) return false;
    cp = cp << 4 | static_cast<std::uint32_t>(h);
  }
  p += 4;
  return true;
}

char* put_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The escape after a backslash, p at the character after it; the position after the escape, or
// nullptr when it is not a valid one. A high surrogate must be followed by an escaped low one.
const unsigned char* scan_escape(const unsigned char* p, const unsigned char* end) {
  if (p == end) return nullptr;
  switch (*p++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p;
    case 'u': {
      std::uint32_t cp = 0;
      if (!hex4(p, end, cp)) return nullptr;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;  // a low surrogate alone
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t lo = 0;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
        p += 2;
        if (!hex4(p, end, lo) || lo < 0xDC00 || lo > 0xDFFF) return nullptr;
      }
      return p;
    }
    default:
      return nullptr;
  }
}

// Checks a string, p just after its opening quotation mark: UTF-8, escapes, no control characters.
// The position of the closing quotation mark, or nullptr. Runs of bytes that need no processing
// are passed eight at a time where possible.
const unsigned char* scan_string_body(const unsigned char* p, const unsigned char* end, bool& escaped) {
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if (any_special(w)) break;
      p += 8;
    }
    while (p < end && kPlain[*p])
      ++p;
    if (p == end) return nullptr;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence_length(
          std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)), 0);
      if (n == 0) return nullptr;
      p += n;
      continue;
    }
    if (c == '"') return p;
    if (c != '\\') return nullptr;  // a control character
    escaped = true;
    p = scan_escape(p + 1, end);
    if (!p) return nullptr;
  }
}

// Writes the checked string text [p, p + n) after escape processing to `out`; the bytes written,
// never more than n.
std::size_t unescape_checked(const unsigned char* p, std::size_t n, char* out) {
  const unsigned char* const end = p + n;
  char* const first = out;
  while (p < end) {
    const auto* bs =
        static_cast<const unsigned char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    const unsigned char* const run_end = bs ? bs : end;
    std::memcpy(out, p, static_cast<std::size_t>(run_end - p));
    out += run_end - p;
    if (!bs) break;
    p = bs + 1;
    const unsigned char c = *p++;
    switch (c) {
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        hex4(p, end, cp);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo = 0;
          p += 2;
          hex4(p, end, lo);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        out = put_utf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/'
        *out++ = static_cast<char>(c);
    }
  }
  return static_cast<std::size_t>(out - first);
}

bool literal(const unsigned char*& p, const unsigned char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return true;
}

// A number at p; the position after it, or nullptr. With `out`, also its value: integers that fit
// 64 bits exactly, other numbers as doubles, and those beyond the range of a double as HugeNumber.
const unsigned char* scan_number(const unsigned char* p, const unsigned char* end, Number* out) {
  const unsigned char* const start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    while (p < end && is_digit(*p))
      ++p;
  } else {
    return nullptr;
  }
  const unsigned char* const int_end = p;
  bool integer = true;
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p))
      ++p;
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    while (p < end && is_digit(*p))
      ++p;
    integer = false;
  }
  if (!out) return p;
  if (integer) {
    std::uint64_t u = 0;
    bool fits = true;
    for (const unsigned char* d = start + (negative ? 1 : 0); d < int_end && fits; ++d) {
      fits = !__builtin_mul_overflow(u, 10u, &u) && !__builtin_add_overflow(u, *d - '0', &u);
    }
    constexpr auto int_min_magnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (fits && !negative) {
      out->type = Type::Uint;
      out->v.u = u;
      return p;
    }
    if (fits && u <= int_min_magnitude) {
      out->type = Type::Int;
      out->v.i = static_cast<std::int64_t>(0 - u);
      return p;
    }
    // Beyond 64 bits: read as a double, as for any other number.
  }
  const char* const s = reinterpret_cast<const char*>(start);
  const char* const e = reinterpret_cast<const char*>(p);
  double d = 0;
  const auto res = std::from_chars(s, e, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small; strtod tells them apart, and rounds the small ones towards zero.
    const std::string copy(s, e);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) {
      out->type = Type::HugeNumber;
      return p;
    }
  } else if (res.ec != std::errc() || res.ptr != e) {
    return nullptr;
  }
  out->type = Type::Float;
  out->v.f = d;
  return p;
}

// Open containers, one bit each (set for an object), for checking nesting of any depth in a
// sixty-fourth of a byte per level.
class BitStack {
 public:
  void push(bool object) {
    if (size_ % 64 == 0 && size_ / 64 == words_.size()) words_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    if (object) {
      words_[size_ / 64] |= bit;
    } else {
      words_[size_ / 64] &= ~bit;
    }
    ++size_;
  }
  void pop() { --size_; }
  bool top_is_object() const { return (words_[(size_ - 1) / 64] >> ((size_ - 1) % 64)) & 1u; }
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
};

}  // namespace

// One pass over the text, the open containers chained through their nodes, appending nodes in document
// order and string bytes, unescaped, to one buffer as large as the text (no string grows in it).
struct Parser {
  Document& doc;
  const unsigned char* p;
  const unsigned char* end;
  char* out;
  std::uint32_t max_depth;
  // A valid text has at most one node per two bytes (each value but the outermost comes with a comma
  // or an opening bracket), so a text that needs more is not valid and its parse stops there.
  std::size_t max_nodes;
  // The innermost open container and how many are open. An open container's `end` links to the one
  // around it until it closes, so the open chain costs no storage of its own.
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::uint32_t current = kNone;
  std::uint32_t depth = 0;

  Parser(Document& d, std::string_view t, std::uint32_t limit)
      : doc(d),
        p(reinterpret_cast<const unsigned char*>(t.data())),
        end(p + t.size()),
        out(d.strings_.get()),
        max_depth(limit),
        max_nodes(t.size() / 2 + 1) {}

  void skip_ws() {
    while (p < end && is_ws(*p))
      ++p;
  }

  // A value's node, or with `key` the node of a member's key.
  Node* add(Type type, bool key = false) {
    auto& nodes = doc.nodes_;
    if (nodes.size() >= max_nodes) return nullptr;
    if (nodes.size() == nodes.capacity()) {
      // Grown by doubling but never past what the text can hold, so storage stays a bounded
      // multiple of the text.
      nodes.reserve(std::min(max_nodes, std::max<std::size_t>(2 * nodes.capacity(), 64)));
    }
    Node n;
    n.type = type;
    n.end = static_cast<std::uint32_t>(nodes.size()) + 1;
    if (current != kNone && !key) {
      Node& parent = nodes[current];
      ++parent.v.count;
      n.member = parent.type == Type::Object;
    }
    nodes.push_back(n);
    return &nodes.back();
  }

  bool open_container(Type type) {
    if (depth >= max_depth) return false;
    Node* n = add(type);
    if (!n) return false;
    n->end = current;
    current = static_cast<std::uint32_t>(doc.nodes_.size()) - 1;
    ++depth;
    return true;
  }

  void close_container() {
    Node& n = doc.nodes_[current];
    current = n.end;
    n.end = static_cast<std::uint32_t>(doc.nodes_.size());
    --depth;
  }

  // A string, p just after its opening quotation mark.
  bool string(std::uint32_t& off, std::uint32_t& len) {
    bool escaped = false;
    const unsigned char* const close = scan_string_body(p, end, escaped);
    if (!close) return false;
    const auto raw = static_cast<std::size_t>(close - p);
    const std::size_t n = escaped ? unescape_checked(p, raw, out) : (std::memcpy(out, p, raw), raw);
    off = static_cast<std::uint32_t>(out - doc.strings_.get());
    len = static_cast<std::uint32_t>(n);
    out += n;
    p = close + 1;
    return true;
  }

  // A member's key and the colon after it, p at the key's opening quotation mark.
  bool member_key() {
    if (p == end || *p != '"') return false;
    ++p;
    std::uint32_t off = 0;
    std::uint32_t len = 0;
    if (!string(off, len)) return false;
    Node* k = add(Type::String, true);
    if (!k) return false;
    k->v.str.off = off;
    k->v.str.len = len;
    skip_ws();
    if (p == end || *p != ':') return false;
    ++p;
    skip_ws();
    return true;
  }

  bool run() {
    skip_ws();
    for (;;) {
      // A value begins at p.
      if (p == end) return false;
      switch (*p) {
        case '{':
          if (!open_container(Type::Object)) return false;
          ++p;
          skip_ws();
          if (p < end && *p == '}') {
            ++p;
            close_container();
            break;  // an empty container is a whole value
          }
          if (!member_key()) return false;
          continue;
        case '[':
          if (!open_container(Type::Array)) return false;
          ++p;
          skip_ws();
          if (p < end && *p == ']') {
            ++p;
            close_container();
            break;  // an empty container is a whole value
          }
          continue;
        case '"': {
          ++p;
          std::uint32_t off = 0;
          std::uint32_t len = 0;
          if (!string(off, len)) return false;
          Node* n = add(Type::String);
          if (!n) return false;
          n->v.str.off = off;
          n->v.str.len = len;
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          const bool is_null = *p == 'n';
          const bool value = *p == 't';
          if (!literal(p, end, is_null ? "null" : value ? "true" : "false")) return false;
          Node* n = add(is_null ? Type::Null : Type::Bool);
          if (!n) return false;
          n->boolean = value;
          break;
        }
        default: {
          if (*p != '-' && !is_digit(*p)) return false;
          Number num;
          p = scan_number(p, end, &num);
          if (!p) return false;
          Node* n = add(num.type);
          if (!n) return false;
          n->v.u = num.v.u;
        }
      }
      // After a value: close the containers it ends, or move on to the next element or member.
      for (;;) {
        skip_ws();
        if (current == kNone) return p == end;
        if (p == end) return false;
        const bool in_object = doc.nodes_[current].type == Type::Object;
        if (*p == ',') {
          ++p;
          skip_ws();
          if (in_object && !member_key()) return false;
          break;
        }
        if (*p != (in_object ? '}' : ']')) return false;
        ++p;
        close_container();
      }
    }
  }
};

std::optional<Document> Document::parse(std::string_view text, std::uint32_t max_depth) {
  // Offsets are 32-bit; every node and every string byte comes from at least one input byte.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return std::nullopt;
  Document doc;
  // Unescaped strings are never longer than their text.
  doc.strings_ = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  doc.strings_size_ = text.size() + 1;
  Parser parser(doc, text, max_depth);
  if (!parser.run()) return std::nullopt;
  return doc;
}

// ---------------------------------------------------------------------------------------------
// Cursor

Cursor::Cursor(std::string_view text, std::uint32_t max_depth, std::uint32_t base_depth)
    : p_(reinterpret_cast<const unsigned char*>(text.data())),
      end_(p_ + text.size()),
      max_depth_(max_depth),
      depth_(base_depth) {}

void Cursor::skip_ws() {
  while (p_ < end_ && is_ws(*p_))
    ++p_;
}

std::optional<Type> Cursor::peek() {
  skip_ws();
  if (p_ == end_) return std::nullopt;
  switch (*p_) {
    case 'n':
      return Type::Null;
    case 't':
    case 'f':
      return Type::Bool;
    case '"':
      return Type::String;
    case '[':
      return Type::Array;
    case '{':
      return Type::Object;
    default:
      if (*p_ == '-' || is_digit(*p_)) return Type::Uint;
      return std::nullopt;
  }
}

bool Cursor::null() {
  skip_ws();
  if (p_ == end_ || *p_ != 'n') return false;
  return literal(p_, end_, "null") || fail();
}

bool Cursor::boolean(bool& out) {
  skip_ws();
  if (p_ == end_) return fail();
  if (*p_ == 't') {
    out = true;
    return literal(p_, end_, "true") || fail();
  }
  if (*p_ == 'f') {
    out = false;
    return literal(p_, end_, "false") || fail();
  }
  return false;
}

bool Cursor::number(Number& out) {
  skip_ws();
  if (p_ == end_ || (*p_ != '-' && !is_digit(*p_))) return false;
  const unsigned char* const after = scan_number(p_, end_, &out);
  if (!after) return fail();
  p_ = after;
  return true;
}

bool Cursor::scan_string(const char*& start, std::size_t& raw, bool& escaped) {
  skip_ws();
  if (p_ == end_ || *p_ != '"') return false;
  const unsigned char* const close = scan_string_body(p_ + 1, end_, escaped);
  if (!close) return fail();
  start = reinterpret_cast<const char*>(p_ + 1);
  raw = static_cast<std::size_t>(close - (p_ + 1));
  p_ = close + 1;
  return true;
}

std::size_t Cursor::unescape(const char* start, std::size_t raw, bool escaped, char* out) {
  if (!escaped) {
    std::memcpy(out, start, raw);
    return raw;
  }
  return unescape_checked(reinterpret_cast<const unsigned char*>(start), raw, out);
}

bool Cursor::begin_container(char open) {
  skip_ws();
  if (p_ == end_ || *p_ != static_cast<unsigned char>(open)) return false;
  if (depth_ >= max_depth_) return fail();
  ++p_;
  ++depth_;
  first_ = true;
  return true;
}

bool Cursor::begin_array() {
  return begin_container('[');
}

bool Cursor::begin_object() {
  return begin_container('{');
}

bool Cursor::next_in(char close) {
  if (!ok_) return false;
  skip_ws();
  if (p_ == end_) return fail();
  if (*p_ == static_cast<unsigned char>(close)) {
    ++p_;
    --depth_;
    first_ = false;  // the enclosing container, if any, has given this one as an element
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (*p_ != ',') return fail();
  ++p_;
  return true;
}

bool Cursor::element() {
  return next_in(']');
}

bool Cursor::member(std::string_view& key) {
  if (!next_in('}')) return false;
  const char* start = nullptr;
  std::size_t raw = 0;
  bool escaped = false;
  if (!scan_string(start, raw, escaped)) return fail();
  key_.resize(raw);
  key_.resize(unescape(start, raw, escaped, key_.data()));
  skip_ws();
  if (p_ == end_ || *p_ != ':') return fail();
  ++p_;
  key = key_;
  return true;
}

bool Cursor::skip() {
  return skip_value(false);
}

bool Cursor::capture(std::string_view& text, bool as_kept) {
  skip_ws();
  const unsigned char* const start = p_;
  if (!skip_value(as_kept)) return false;
  text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  return true;
}

bool Cursor::skip_value(bool as_kept) {
  if (!ok_) return false;
  // Levels the value's own containers may take: all there are, or those left under the limit.
  const std::size_t room = !as_kept              ? std::numeric_limits<std::size_t>::max()
                           : depth_ < max_depth_ ? max_depth_ - depth_
                                                 : 0;
  BitStack open;
  bool dummy = false;
  const unsigned char*& p = p_;
  const auto member_key = [&] {
    skip_ws();
    if (p == end_ || *p != '"') return false;
    const unsigned char* const close = scan_string_body(p + 1, end_, dummy);
    if (!close) return false;
    p = close + 1;
    skip_ws();
    if (p == end_ || *p != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    skip_ws();
    if (p == end_) return fail();
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (open.size() >= room) return fail();
        open.push(object);
        ++p;
        skip_ws();
        if (p < end_ && *p == (object ? '}' : ']')) {
          ++p;
          open.pop();
          break;
        }
        if (object && !member_key()) return fail();
        continue;
      }
      case '"': {
        const unsigned char* const close = scan_string_body(p + 1, end_, dummy);
        if (!close) return fail();
        p = close + 1;
        break;
      }
      case 't':
        if (!literal(p, end_, "true")) return fail();
        break;
      case 'f':
        if (!literal(p, end_, "false")) return fail();
        break;
      case 'n':
        if (!literal(p, end_, "null")) return fail();
        break;
      default: {
        if (*p != '-' && !is_digit(*p)) return fail();
        Number num;
        p = scan_number(p, end_, as_kept ? &num : nullptr);
        if (!p || (as_kept && num.type == Type::HugeNumber)) return fail();
      }
    }
    // After a value: close the containers it ends, or move on to the next element or member.
    for (;;) {
      if (open.size() == 0) return true;
      skip_ws();
      if (p == end_) return fail();
      const bool in_object = open.top_is_object();
      if (*p == ',') {
        ++p;
        if (in_object && !member_key()) return fail();
        break;
      }
      if (*p != (in_object ? '}' : ']')) return fail();
      ++p;
      open.pop();
    }
  }
}

bool Cursor::finish() {
  skip_ws();
  return ok_ && p_ == end_;
}

std::uint32_t Value::subtree_depth() const {
  // The ends of the open containers, innermost last; the walk is flat however deep the nesting.
  std::vector<std::uint32_t> open;
  std::uint32_t deepest = 0;
  const std::uint32_t stop = node().end;
  for (std::uint32_t i = index_; i < stop; ++i) {
    while (!open.empty() && open.back() <= i)
      open.pop_back();
    const Node& c = doc_->nodes_[i];
    if (c.type == Type::Array || c.type == Type::Object) {
      open.push_back(c.end);
      deepest = std::max(deepest, static_cast<std::uint32_t>(open.size()));
    }
  }
  return deepest;
}

bool Value::has_huge_number() const {
  const Node& n = node();
  for (std::uint32_t i = index_; i < n.end; ++i) {
    if (doc_->nodes_[i].type == Type::HugeNumber) return true;
  }
  return false;
}

}  // namespace vmk_common::json
