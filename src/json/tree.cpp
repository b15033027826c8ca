/*
 * Turns JSON text into one flat array of nodes in document order, with keys and string values in a
 * shared byte buffer. Document::parse bounds the input and lets nlohmann call back into Builder,
 * which appends nodes and tracks the open containers. A container's end index is filled in when it
 * closes, so a reader can walk or skip a subtree by index alone.
 */
#include "json/tree.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

namespace korvane::json {

// Receives nlohmann's parse events (its parser keeps its own state on the heap, not the stack) and
// appends nodes in document order.
struct Builder {
  Document& doc;
  std::vector<std::uint32_t> open;  // indices of the containers not yet closed
  // Place of the latest key in strings_. key() sets it just before the member's value arrives, and
  // add() copies it into that value's node.
  std::uint32_t key_off = 0;
  std::uint32_t key_len = 0;

  std::uint32_t store(const std::string& s, std::uint32_t& len) {
    const auto off = static_cast<std::uint32_t>(doc.strings_.size());
    doc.strings_.append(s);
    len = static_cast<std::uint32_t>(s.size());
    return off;
  }

  // The returned reference points into nodes_, so use it before the next add, which may move the
  // array. The end set here suits a scalar; end_container overwrites it for containers. In [[1]]
  // the depths are 1, 2 and 3.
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

  bool start_container(Type type) {
    add(type);
    open.push_back(static_cast<std::uint32_t>(doc.nodes_.size()) - 1);
    return true;
  }
  bool end_container() {
    // One past the last descendant: in [1,[2]] the inner array is node 2 and its number node 3, so
    // both arrays end at 4.
    doc.nodes_[open.back()].end = static_cast<std::uint32_t>(doc.nodes_.size());
    open.pop_back();
    return true;
  }

  // The event interface nlohmann's sax_parse expects.
  bool null() {
    add(Type::Null);
    return true;
  }
  bool boolean(bool b) {
    add(Type::Bool).boolean = b;
    return true;
  }
  bool number_integer(std::int64_t i) {
    add(Type::Int).v.i = i;
    return true;
  }
  bool number_unsigned(std::uint64_t u) {
    add(Type::Uint).v.u = u;
    return true;
  }
  bool number_float(double f, const std::string&) {
    add(Type::Float).v.f = f;
    return true;
  }
  bool string(std::string& s) {
    std::uint32_t len = 0;
    // Value bytes follow the key's in the same buffer: {"a":"bc"} stores "abc", with the key at 0,
    // length 1, and the value at 1, length 2.
    const std::uint32_t off = store(s, len);
    Node& n = add(Type::String);
    n.v.str.off = off;
    n.v.str.len = len;
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return start_container(Type::Object); }
  bool key(std::string& k) {
    key_off = store(k, key_len);
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) { return start_container(Type::Array); }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

std::optional<Document> Document::parse(std::string_view text) {
  // Offsets are 32-bit; every node and every string byte comes from at least one input byte.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return std::nullopt;
  // nlohmann's lexer skips a byte order mark silently; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  Document doc;
  // Decoding an escape never lengthens it, so this capacity holds every key and string.
  doc.strings_.reserve(text.size());
  doc.nodes_.reserve(std::min<std::size_t>(text.size() / 4 + 1, 4096));
  Builder builder{doc, {}};
  try {
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (doc.nodes_.empty()) return std::nullopt;
  return doc;
}

// The result counts from the document root, not from this value: asking the inner array of [[1]]
// gives 2. Scalars are left out, so a scalar gives 0.
std::uint32_t Value::subtree_depth() const {
  const Node& n = node();
  std::uint32_t deepest = 0;
  for (std::uint32_t i = index_; i < n.end; ++i) {
    const Node& c = doc_->nodes_[i];
    if (c.type == Type::Array || c.type == Type::Object) deepest = std::max(deepest, c.depth);
  }
  return deepest;
}

}  // namespace korvane::json
