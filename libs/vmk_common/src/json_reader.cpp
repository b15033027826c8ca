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

}  // namespace

// One pass over the text with an explicit stack of open containers, appending nodes in document
// order and string bytes, unescaped, to one buffer as large as the text (no string grows in it).
struct Parser {
  Document& doc;
  std::string_view text;
  const unsigned char* p;
  const unsigned char* end;
  char* out;
  std::vector<std::uint32_t> open;
  std::uint32_t key_off = 0;
  std::uint32_t key_len = 0;

  Parser(Document& d, std::string_view t)
      : doc(d),
        text(t),
        p(reinterpret_cast<const unsigned char*>(t.data())),
        end(p + t.size()),
        out(d.strings_.get()) {}

  void skip_ws() {
    while (p < end && is_ws(*p))
      ++p;
  }

  Node& add(Type type) {
    Node n;
    n.type = type;
    n.depth = static_cast<std::uint32_t>(open.size()) + 1;
    n.end = static_cast<std::uint32_t>(doc.nodes_.size()) + 1;
    if (!open.empty()) {
      Node& parent = doc.nodes_[open.back()];
      ++parent.count;
      if (parent.type == Type::Object) {
        n.key_off = key_off;
        n.key_len = key_len;
      }
    }
    doc.nodes_.push_back(n);
    return doc.nodes_.back();
  }

  void open_container(Type type) {
    add(type);
    open.push_back(static_cast<std::uint32_t>(doc.nodes_.size()) - 1);
  }

  void close_container() {
    doc.nodes_[open.back()].end = static_cast<std::uint32_t>(doc.nodes_.size());
    open.pop_back();
  }

  void copy(const unsigned char* from, const unsigned char* to) {
    const auto n = static_cast<std::size_t>(to - from);
    std::memcpy(out, from, n);
    out += n;
  }

  // Four hexadecimal digits at p.
  bool hex4(std::uint32_t& cp) {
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

  // The escape after a backslash, p at the character after it.
  bool escape() {
    if (p == end) return false;
    const unsigned char c = *p++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        *out++ = static_cast<char>(c);
        return true;
      case 'b':
        *out++ = '\b';
        return true;
      case 'f':
        *out++ = '\f';
        return true;
      case 'n':
        *out++ = '\n';
        return true;
      case 'r':
        *out++ = '\r';
        return true;
      case 't':
        *out++ = '\t';
        return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          std::uint32_t lo = 0;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        out = put_utf8(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  // A string, p just after its opening quotation mark. Runs of bytes that need no processing are
  // found eight at a time where possible and copied whole.
  bool string(std::uint32_t& off, std::uint32_t& len) {
    char* const first = out;
    const unsigned char* run = p;
    for (;;) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (any_special(w)) break;
        p += 8;
      }
      while (p < end && kPlain[*p])
        ++p;
      if (p == end) return false;
      const unsigned char c = *p;
      if (c >= 0x80) {
        const auto i = static_cast<std::size_t>(reinterpret_cast<const char*>(p) - text.data());
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        p += n;
        continue;
      }
      if (c == '"') {
        copy(run, p);
        ++p;
        break;
      }
      if (c != '\\') return false;  // a control character
      copy(run, p);
      ++p;
      if (!escape()) return false;
      run = p;
    }
    off = static_cast<std::uint32_t>(first - doc.strings_.get());
    len = static_cast<std::uint32_t>(out - first);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
      return false;
    }
    p += word.size();
    return true;
  }

  bool number() {
    const unsigned char* const start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end) return false;
    if (*p == '0') {
      ++p;
    } else if (is_digit(*p)) {
      while (p < end && is_digit(*p))
        ++p;
    } else {
      return false;
    }
    const unsigned char* const int_end = p;
    bool integer = true;
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p))
        ++p;
      integer = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p))
        ++p;
      integer = false;
    }
    if (integer) {
      std::uint64_t u = 0;
      bool fits = true;
      for (const unsigned char* d = start + (negative ? 1 : 0); d < int_end && fits; ++d) {
        fits = !__builtin_mul_overflow(u, 10u, &u) && !__builtin_add_overflow(u, *d - '0', &u);
      }
      constexpr auto int_min_magnitude =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (fits && !negative) {
        add(Type::Uint).v.u = u;
        return true;
      }
      if (fits && u <= int_min_magnitude) {
        add(Type::Int).v.i = static_cast<std::int64_t>(0 - u);
        return true;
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
        add(Type::HugeNumber);
        return true;
      }
    } else if (res.ec != std::errc() || res.ptr != e) {
      return false;
    }
    add(Type::Float).v.f = d;
    return true;
  }

  // A member's key and the colon after it, p at the key's opening quotation mark.
  bool member_key() {
    if (p == end || *p != '"') return false;
    ++p;
    if (!string(key_off, key_len)) return false;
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
          open_container(Type::Object);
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
          open_container(Type::Array);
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
          Node& n = add(Type::String);
          n.v.str.off = off;
          n.v.str.len = len;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          add(Type::Bool).boolean = true;
          break;
        case 'f':
          if (!literal("false")) return false;
          add(Type::Bool).boolean = false;
          break;
        case 'n':
          if (!literal("null")) return false;
          add(Type::Null);
          break;
        default:
          if (*p != '-' && !is_digit(*p)) return false;
          if (!number()) return false;
      }
      // After a value: close the containers it ends, or move on to the next element or member.
      for (;;) {
        skip_ws();
        if (open.empty()) return p == end;
        if (p == end) return false;
        const bool in_object = doc.nodes_[open.back()].type == Type::Object;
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

std::optional<Document> Document::parse(std::string_view text) {
  // Offsets are 32-bit; every node and every string byte comes from at least one input byte.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return std::nullopt;
  Document doc;
  // Unescaped strings are never longer than their text.
  doc.strings_ = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  doc.nodes_.reserve(std::min<std::size_t>(text.size() / 4 + 1, 4096));
  Parser parser(doc, text);
  if (!parser.run()) return std::nullopt;
  return doc;
}

std::uint32_t Value::subtree_depth() const {
  const Node& n = node();
  std::uint32_t deepest = 0;
  for (std::uint32_t i = index_; i < n.end; ++i) {
    const Node& c = doc_->nodes_[i];
    if (c.type == Type::Array || c.type == Type::Object) deepest = std::max(deepest, c.depth);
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
