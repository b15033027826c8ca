// Splitting a text into its lines.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace vmk_common {

// The lines of a text, split at "\n" with a "\r" before it dropped; no empty line follows a final line
// break, and a "\r" not before a "\n" stays. A view: the lines are found as they are walked, nothing is
// allocated, and each line points into the text, which must outlive the walk.
class Lines {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    iterator() = default;
    explicit iterator(std::string_view rest) : rest_(rest), ended_(rest.empty()) { find_line(); }

    reference operator*() const { return line_; }
    pointer operator->() const { return &line_; }
    iterator& operator++() {
      ended_ = rest_.empty();
      find_line();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    // Iterators of one text; every ended one equals every other.
    bool operator==(const iterator& other) const {
      return ended_ == other.ended_ && (ended_ || rest_.data() == other.rest_.data());
    }

   private:
    void find_line() {
      if (ended_) return;
      const auto nl = rest_.find('\n');
      line_ = rest_.substr(0, nl);
      rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
      if (nl != std::string_view::npos && line_.ends_with('\r')) line_.remove_suffix(1);
    }

    std::string_view rest_;  // after the current line
    std::string_view line_;
    bool ended_ = true;
  };

  explicit Lines(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view text_;
};

inline Lines split_lines(std::string_view text) {
  return Lines(text);
}

}  // namespace vmk_common
