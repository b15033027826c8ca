/*
 * Parses an absolute URL into its parts and writes it back in one normal form, following the
 * WHATWG URL rules but without a base URL, file URLs or non-ASCII domain names. Url::parse hands
 * the text to a UrlParser, whose run walks it through a state machine and fills one Url. Host text
 * goes through parse_host, which settles on IPv6, IPv4, a domain or an opaque host, while the
 * other text parts are percent-encoded with a set chosen for each. serialize runs last and builds
 * href_ from the finished fields, so changing a field afterwards would leave href_ stale.
 */
#include "vmk_common/net/url.hpp"

#include <algorithm>
#include <cstddef>

namespace vmk_common {
namespace {

constexpr char kEof = '\0';  // only ever compared together with the end-of-input check

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ASCII only and independent of the locale, so schemes and hosts fold the same way on every
// machine.
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked is_hex first; another character gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// Percent-encode sets, as predicates over one byte. Bytes above 0x7E are in every set, so a UTF-8
// sequence is encoded byte by byte, as the standard does for a code point.
bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Not built on the fragment set, because a backquote stays as it is in a query.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// For the schemes that is_special accepts, a query also has its apostrophes written as %27.
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Covers the characters that separate the parts of an authority, so an encoded name or password
// cannot be split differently when the URL is parsed again. The range from '[' to ']' takes in the
// backslash between them.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

template <class Set>
void append_encoded(std::string& out, char c, Set in_set) {
  // Where char is signed, bytes from 0x80 up would be negative, failing the set tests and giving a
  // negative index into kHex. As unsigned, 0xE9 becomes "%E9".
  const auto byte = static_cast<unsigned char>(c);
  if (!in_set(byte)) {
    out.push_back(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds the remaining control characters, DEL and '%'. Domains are tested after decoding, so a '%'
// still there belongs to no valid escape, as in "a%zz".
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// There is always at least one part, even for empty text, so callers may use back() unchecked. A
// trailing dot gives an empty last part. The views point into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal. Values beyond 32 bits only need to be known
// as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // A bare "0x" counts as zero, while a wholly empty part was refused above.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap of 2^40 lies above the largest limit parse_ipv4 uses, 2^32, and leaves room for
    // another multiplication by 16, so no input length can overflow the 64 bits.
    value = std::min<std::uint64_t>(value, std::uint64_t{1} << 40);  // saturate: only "too big" matters
  }
  return value;
}

// Decides whether a host must be an IPv4 address. Once this is true, parse_host reports a failed
// IPv4 parse as an error and does not fall back to a domain. One trailing dot is ignored.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Needed besides the number parse: "09" is not valid octal, yet "a.09" must be treated as a bad
  // address and not as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, with the last one filling all the bytes that the earlier ones leave.
// For "127.1" the limit is 2^24 and the result is 127.0.0.1.
Expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  }
  // With one part the limit is 2^32, and with four it is 256. numbers cannot be empty, since
  // split_dots gives at least one part and each part either adds a number or returns.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Fills the pieces from the left and remembers where "::" stood. The pieces after that point are
// moved to the right end once their number is known.
Expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  const auto fail = std::unexpected(UrlError::InvalidIpv6Address);
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields kEof, which matches no colon, dot or digit, so the look-ahead
  // below needs no separate bounds checks.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" itself uses up one piece, left at zero, so compress is the index of the first piece
    // after it.
    compress = ++piece_index;
  }
  while (p < input.size()) {
    if (piece_index == 8) return fail;
    if (input[p] == ':') {
      // A second "::" would make the split of the zeros ambiguous.
      if (compress) return fail;
      ++p;
      compress = ++piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && is_hex(input[p])) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // they are read again.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start no later than index 6.
      if (piece_index > 6) return fail;
      std::size_t numbers_seen = 0;
      while (p < input.size()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          const auto number = static_cast<std::uint32_t>(input[p] - '0');
          if (!ipv4_piece) {
            // An empty ipv4_piece differs from zero: a lone "0" is valid, but a further digit
            // after a zero is refused, so "01" fails.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      // Leaves the outer loop, because the tail must be the end of the address and its pieces are
      // already stored.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails, while in "1::" the second
      // colon is left for the next turn.
      if (p >= input.size()) return fail;
    } else if (p < input.size()) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // For "1::2" the pieces start as 1, 0, 2 with compress 2 and piece_index 3, so swaps is 1 and
    // the 2 trades places with the zero at index 7. Going from the right keeps the moved pieces in
    // order.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }
  return address;
}

// A host in its normal form. IPv6 text keeps its brackets, which host_for_lookup strips again.
struct ParsedHost {
  std::string text;
  UrlHostKind kind;
};

// Used for schemes that are not special. The host is neither decoded nor lower-cased, and an empty
// one is allowed and marked Empty.
Expected<ParsedHost, UrlError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (c != '%' && is_forbidden_host_code_point(c)) return std::unexpected(UrlError::InvalidDomainCharacter);
  }
  std::string out;
  for (char c : input)
    append_encoded(out, c, in_c0_control_set);
  const auto kind = out.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque;
  return ParsedHost{std::move(out), kind};
}

Expected<ParsedHost, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(UrlError::InvalidIpv6Address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return ParsedHost{"[" + serialize_ipv6(*address) + "]", UrlHostKind::Ipv6};
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  // No IDNA tables: a host that is not ASCII cannot be mapped.
  if (std::any_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(UrlError::IdnaError);
  }
  std::string ascii_domain;
  ascii_domain.reserve(domain.size());
  for (char c : domain)
    ascii_domain.push_back(to_lower(c));
  if (ascii_domain.empty()) return std::unexpected(UrlError::EmptyHost);
  if (std::any_of(ascii_domain.begin(), ascii_domain.end(), is_forbidden_domain_code_point)) {
    return std::unexpected(UrlError::InvalidDomainCharacter);
  }
  if (ends_in_a_number(ascii_domain)) {
    const auto address = parse_ipv4(ascii_domain);
    if (!address) return std::unexpected(address.error());
    return ParsedHost{serialize_ipv4(*address), UrlHostKind::Ipv4};
  }
  return ParsedHost{std::move(ascii_domain), UrlHostKind::Domain};
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// A dot may be written as "%2e" in either case, so the spellings have 2, 4 or 6 characters. Other
// lengths skip the lower-case copy.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 || s.size() == 6) {
    std::string lower;
    for (char c : s)
      lower.push_back(to_lower(c));
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
  }
  return false;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::UnsupportedFileUrl:
      return "file URLs are not supported";
  }
  return "invalid URL";
}

std::string_view url_error_name(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost:
      return "EmptyHost";
    case UrlError::IdnaError:
      return "IdnaError";
    case UrlError::InvalidPort:
      return "InvalidPort";
    case UrlError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case UrlError::UnsupportedFileUrl:
      return "UnsupportedFileUrl";
  }
  return "Unknown";
}

// Also defines which schemes are special, since Url::is_special only asks whether a port is known
// here. Adding a scheme therefore changes how its slashes, host and query are parsed.
std::optional<std::uint16_t> special_scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so decoding never fails.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a single zero piece written out, and the strict comparison below keeps the
  // first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // Earlier pieces have already written their own trailing colon, so one more completes the
      // "::". At index 0 there is none yet. Thus 2001:db8:0:0:0:0:0:1 becomes "2001:db8::1".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = pieces[i];
    // The loop runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

bool Url::is_special() const {
  return special_scheme_default_port(scheme_).has_value();
}

std::string Url::host_for_lookup() const {
  if (!host_) return {};
  if (host_kind_ == UrlHostKind::Ipv6) return host_->substr(1, host_->size() - 2);
  return *host_;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return special_scheme_default_port(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

void Url::serialize() {
  href_ = scheme_ + ":";
  if (host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += "@";
    }
    href_ += *host_;
    if (port_) href_ += ":" + std::to_string(*port_);
  }
  // Without a host, a path that begins with an empty segment would start with "//" and be read
  // back as an authority. The "/." prevents that, and the parser drops it again: "a:/.//b" is
  // unchanged by a round trip.
  if (!host_ && !opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) href_ += "/.";
  href_ += path();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

// The basic URL parser's state machine, without a base URL and without state overrides.
class UrlParser {
 public:
  explicit UrlParser(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20)
      ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20)
      --end;
    // Stripping these here means that the state machine never meets them, even in the middle of a
    // scheme or host.
    for (std::size_t i = begin; i < end; ++i) {
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input_.push_back(raw[i]);
    }
  }

  // May be called once for each parser, because the finished Url is moved out at the end. On an
  // error the partly filled one stays behind and is never returned.
  Expected<Url, UrlError> run() {
    enum class State {
      SchemeStart,
      Scheme,
      NoScheme,
      SpecialAuthoritySlashes,
      SpecialAuthorityIgnoreSlashes,
      PathOrAuthority,
      Authority,
      Host,
      Port,
      PathStart,
      Path,
      OpaquePath,
      Query,
      Fragment,
    };
    State state = State::SchemeStart;
    // Holds the text of the part being read. A state empties it before handing over, except where
    // its text is moved out or still being collected.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input_.size());

    // A state that steps back (--p) at the end sees the end again in its successor.
    for (std::ptrdiff_t p = 0; p <= size; ++p) {
      const bool eof = p == size;
      const char c = eof ? kEof : input_[static_cast<std::size_t>(p)];
      const auto remaining_starts_with = [&](char next) { return p + 1 < size && input_[p + 1] == next; };
      // For special schemes a backslash separates like a slash. For others it is ordinary text.
      const bool slash_like = c == '/' || (special && c == '\\');
      switch (state) {
        case State::SchemeStart:
          if (!eof && is_alpha(c)) {
            buffer.push_back(to_lower(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p;
          }
          break;
        case State::Scheme:
          if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer.push_back(to_lower(c));
          } else if (!eof && c == ':') {
            // Stored before is_special is called, since that reads scheme_. Text like
            // "example.com:80" also arrives here, and becomes the scheme "example.com" with the
            // opaque path "80".
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            special = url_.is_special();
            if (url_.scheme_ == "file") return std::unexpected(UrlError::UnsupportedFileUrl);
            if (special) {
              state = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with('/')) {
              state = State::PathOrAuthority;
              ++p;
            } else {
              url_.opaque_path_.emplace();
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            // No valid scheme was found, so the text counts as relative, and the next state
            // reports that there is no base.
            p = -1;
          }
          break;
        case State::NoScheme:
          return std::unexpected(UrlError::RelativeUrlWithoutBase);
        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && remaining_starts_with('/')) {
            ++p;
          } else {
            --p;
          }
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (eof || (c != '/' && c != '\\')) {
            state = State::Authority;
            --p;
          }
          break;
        case State::PathOrAuthority:
          if (!eof && c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::Authority:
          if (!eof && c == '@') {
            // An earlier '@' turned out to belong to the user information, so it is put back
            // encoded: "u@v@h" gives the user name "u%40v" and the host "h".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              // Only the first colon separates name from password. Later ones go into the password
              // as %3A.
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password_ : url_.username_, b, in_userinfo_set);
            }
            buffer.clear();
          } else if (eof || slash_like || c == '?' || c == '#') {
            if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer.push_back(c);
          }
          break;
        case State::Host:
          // Colons inside brackets belong to an IPv6 address, so only one outside them starts the
          // port.
          if (!eof && c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::unexpected(UrlError::EmptyHost);
            if (auto host = set_host(buffer, special); !host) return std::unexpected(host.error());
            buffer.clear();
            state = State::Port;
          } else if (eof || slash_like || c == '?' || c == '#') {
            // Steps back so that the PathStart state sees the delimiter, or the end of input,
            // again.
            --p;
            if (special && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
            if (auto host = set_host(buffer, special); !host) return std::unexpected(host.error());
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(c);
          }
          break;
        case State::Port:
          if (!eof && is_digit(c)) {
            buffer.push_back(c);
          } else if (eof || slash_like || c == '?' || c == '#') {
            if (!buffer.empty()) {
              unsigned long port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<unsigned long>(d - '0');
                // Tested after each digit, so a long run of digits cannot overflow port. Leading
                // zeros are harmless, and a colon with no digits means no port.
                if (port > 65535) return std::unexpected(UrlError::InvalidPort);
              }
              const auto default_port = special_scheme_default_port(url_.scheme_);
              if (default_port && *default_port == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return std::unexpected(UrlError::InvalidPort);
          }
          break;
        case State::PathStart:
          if (special) {
            state = State::Path;
            if (!slash_like) --p;
          } else if (!eof && c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (!eof && c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (!eof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;
        case State::Path:
          if (eof || slash_like || c == '?' || c == '#') {
            if (is_double_dot(buffer)) {
              if (!url_.path_segments_.empty()) url_.path_segments_.pop_back();
              // A dot segment at the end leaves an empty segment so that the trailing slash
              // survives: "/a/b/.." becomes "/a/". Before a slash this is not needed, because the
              // next segment follows. Popping at the root does nothing.
              if (!slash_like) url_.path_segments_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash_like) url_.path_segments_.emplace_back();
            } else {
              // Empty segments are kept, so "/a//b" stays distinct from "/a/b".
              url_.path_segments_.push_back(buffer);
            }
            buffer.clear();
            if (!eof && c == '?') {
              url_.query_.emplace();
              state = State::Query;
            } else if (!eof && c == '#') {
              url_.fragment_.emplace();
              state = State::Fragment;
            }
          } else {
            // Encoding happens before the dot tests above, which still recognise "%2e" because '%'
            // is left alone.
            append_encoded(buffer, c, in_path_set);
          }
          break;
        case State::OpaquePath:
          if (!eof && c == '?') {
            url_.query_.emplace();
            state = State::Query;
          } else if (!eof && c == '#') {
            url_.fragment_.emplace();
            state = State::Fragment;
          } else if (!eof && c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
            // A space right before the query or fragment would be lost to trimming on a round trip.
            *url_.opaque_path_ += "%20";
          } else if (!eof) {
            append_encoded(*url_.opaque_path_, c, in_c0_control_set);
          }
          break;
        case State::Query:
          // The end of input takes this branch too, otherwise a query without a fragment would
          // stay in buffer and be lost.
          if (eof || c == '#') {
            for (char b : buffer) {
              if (special) {
                append_encoded(*url_.query_, b, in_special_query_set);
              } else {
                append_encoded(*url_.query_, b, in_query_set);
              }
            }
            buffer.clear();
            if (!eof) {
              url_.fragment_.emplace();
              state = State::Fragment;
            }
          } else {
            buffer.push_back(c);
          }
          break;
        case State::Fragment:
          // Nothing ends a fragment, so a further '#' is kept as ordinary text.
          if (!eof) append_encoded(*url_.fragment_, c, in_fragment_set);
          break;
      }
    }
    url_.serialize();
    // url_ is a member, so without the explicit move it would be copied.
    return std::move(url_);
  }

 private:
  // Special schemes get domain and IPv4 handling, others an opaque host. url_ is changed only once
  // the host has parsed.
  Expected<void, UrlError> set_host(std::string_view text, bool special) {
    auto host = parse_host(text, !special);
    if (!host) return std::unexpected(host.error());
    url_.host_ = std::move(host->text);
    url_.host_kind_ = host->kind;
    return {};
  }

  std::string input_;
  Url url_;
};

// Each call uses a fresh parser, so calls share no state.
Expected<Url, UrlError> Url::parse(std::string_view input) {
  return UrlParser(input).run();
}

}  // namespace vmk_common
