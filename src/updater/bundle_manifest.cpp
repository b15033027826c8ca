/*
 * Turns a bundle directory into a sorted list of entries, and such a list into manifest text and
 * back. scan_bundle walks the tree through directory descriptors and hashes what it opens, while
 * write_manifest and parse_manifest work on text alone. All three share the same path and text
 * checks, so a name the scan accepts is one the writer can write and the reader will take. Byte
 * order of paths ties them together: a scan and a parsed manifest can be compared entry by entry.
 */
#include "updater/bundle_manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vmk_common/sodium.hpp"
#include "vmk_common/unique_fd.hpp"
#include "vmk_common/utf8.hpp"

namespace korvane::updater {
namespace {

using vmk_common::Error;
using vmk_common::ErrorKind;
using vmk_common::fail;
using vmk_common::Result;

constexpr std::string_view kHeader = "bundle-manifest 1";

// Text a manifest field may hold: UTF-8 without control characters, so no tab or line end.
bool is_plain_text(std::string_view text) {
  if (text.empty() || !vmk_common::is_valid_utf8(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: the bytes of é (0xc3 0xa9) would be negative there
    // and count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Identifier and team: one word of printable ASCII.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Every part between slashes must be a real name: "Contents/MacOS/service" passes, while "/a",
// "a//b" and "a/" each yield an empty part and fail. With ".." refused too, the text of an
// accepted path cannot lead out of the bundle.
bool is_bundle_path(std::string_view path) {
  if (!is_plain_text(path)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The manifest cannot hold its own hash, nor that of the signature made over it, so these two
// names stay out of every list. The length test comes before the index so that the slash is in
// range and a name follows it.
bool is_signature_file(std::string_view path) {
  if (!path.starts_with(kSignatureDir) || path.size() <= kSignatureDir.size() + 1 ||
      path[kSignatureDir.size()] != '/') {
    return false;
  }
  const std::string_view name = path.substr(kSignatureDir.size() + 1);
  return name == kManifestName || name == kSignatureName;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 2 * crypto_hash_sha256_BYTES && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Yields one part more than there are separators, empty ones included. Callers can therefore read
// the first part unchecked, and a doubled tab, as in "d\t\tx", shows up as a third field.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::unexpected<Error> bad(std::string text) {
  return fail(ErrorKind::InvalidData, std::move(text));
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// Hashes from the descriptor's current offset to the end in 64 KiB pieces, so memory use does not
// grow with the file. The descriptor stays open and belongs to the caller.
Result<std::string> sha256_of(int fd) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return to_hex(digest, sizeof digest);
}

// Collects entries by mutual recursion: walk lists one directory and visit handles each name,
// calling walk again for a subdirectory. One directory stream stays open per level. After a
// failure `entries` is incomplete and must not be used.
class Scanner {
 public:
  std::vector<ManifestEntry> entries;

  Result<void> walk(vmk_common::UniqueFd dir_fd, const std::string& prefix) {
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) return std::unexpected(Error::last_os_error());
    dir_fd.release();  // the directory stream owns it now
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    if (errno != 0) {
      // Saved first, because closedir may overwrite errno.
      const int err = errno;
      ::closedir(dir);
      return std::unexpected(Error::from_errno(err));
    }
    // With sorted names, the entry that fails first does not depend on the order in which the file
    // system lists them.
    std::sort(names.begin(), names.end());
    Result<void> result;
    for (const auto& name : names) {
      // Top-level names get no leading slash, which is_bundle_path would refuse.
      result = visit(::dirfd(dir), name, prefix.empty() ? name : prefix + "/" + name);
      if (!result) break;
    }
    ::closedir(dir);
    return result;
  }

 private:
  Result<void> visit(int dir_fd, const std::string& name, const std::string& path) {
    if (is_signature_file(path)) return {};
    const auto unsupported = [&] {
      return fail(ErrorKind::InvalidData, "unsupported file: " + vmk_common::utf8_lossy(path));
    };
    if (!is_bundle_path(path)) return unsupported();
    struct stat st {};
    // Looks at the link itself, so a link is recorded as a link and not as what it points to.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(Error::last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
      vmk_common::UniqueFd child(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return std::unexpected(Error::last_os_error());
      // A directory gets an entry of its own, so an empty one counts too.
      entries.push_back({ManifestEntry::Kind::Directory, path, {}, {}});
      return walk(std::move(child), path);
    }
    if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK: a FIFO swapped in after the stat must not hang the walk.
      vmk_common::UniqueFd file(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) return std::unexpected(Error::last_os_error());
      struct stat opened {};
      if (::fstat(file.get(), &opened) != 0) return std::unexpected(Error::last_os_error());
      // The name may lead to another file by now; the same device and inode show that the opened
      // file is the one examined above.
      if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        return unsupported();
      }
      auto digest = sha256_of(file.get());
      if (!digest) return std::unexpected(digest.error());
      entries.push_back({ManifestEntry::Kind::File, path, std::move(*digest), {}});
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      // readlinkat cuts a long text without notice and adds no final zero. The spare byte reveals
      // a cut: for a 5-byte link the buffer has 6, so a result of 6 means the text has grown.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(Error::last_os_error());
      // A link retargeted between the stat and the read: its text no longer fits.
      if (static_cast<std::size_t>(n) >= target.size()) return unsupported();
      target.resize(static_cast<std::size_t>(n));
      if (!is_plain_text(target)) return unsupported();
      entries.push_back({ManifestEntry::Kind::Link, path, {}, std::move(target)});
      return {};
    }
    return unsupported();
  }
};

}  // namespace

// Validates while it writes and returns no partial text on failure. Sorting pointers leaves the
// caller's list as it is and copies no entry.
Result<std::string> write_manifest(const BundleManifest& manifest) {
  if (!is_token(manifest.identifier)) return fail(ErrorKind::InvalidInput, "unusable bundle identifier");
  if (!is_token(manifest.team)) return fail(ErrorKind::InvalidInput, "unusable team");
  std::vector<const ManifestEntry*> sorted;
  for (const auto& entry : manifest.entries)
    sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->path < b->path; });

  std::string text =
      std::string(kHeader) + "\nidentifier " + manifest.identifier + "\nteam " + manifest.team + "\n";
  const std::string* previous = nullptr;
  for (const auto* entry : sorted) {
    if (!is_bundle_path(entry->path) || is_signature_file(entry->path)) {
      return fail(ErrorKind::InvalidInput, "unusable path: " + vmk_common::utf8_lossy(entry->path));
    }
    // Equal paths are neighbours after the sort, so comparing with the one before finds every
    // duplicate.
    if (previous != nullptr && *previous == entry->path) {
      return fail(ErrorKind::InvalidInput, "duplicate path: " + entry->path);
    }
    previous = &entry->path;
    switch (entry->kind) {
      case ManifestEntry::Kind::Directory:
        text += "d\t" + entry->path + "\n";
        break;
      case ManifestEntry::Kind::File:
        if (!is_sha256_hex(entry->sha256_hex))
          return fail(ErrorKind::InvalidInput, "bad hash: " + entry->path);
        text += "f\t" + entry->sha256_hex + "\t" + entry->path + "\n";
        break;
      case ManifestEntry::Kind::Link:
        if (!is_plain_text(entry->target))
          return fail(ErrorKind::InvalidInput, "unusable link: " + entry->path);
        text += "l\t" + entry->path + "\t" + entry->target + "\n";
        break;
    }
  }
  return text;
}

// Checks the three header lines first, then takes the entries line by line; a manifest with no
// entries is accepted. A carriage return before a line end fails on any line, since no field may
// hold a control character.
Result<BundleManifest> parse_manifest(std::string_view text) {
  if (!vmk_common::is_valid_utf8(text)) return bad("not UTF-8");
  if (text.empty() || text.back() != '\n') return bad("no final line end");
  // The final line end is cut off first; otherwise split would add an empty last line, which would
  // fail as a bad entry.
  auto lines = split(text.substr(0, text.size() - 1), '\n');
  if (lines.size() < 3 || lines[0] != kHeader) return bad("not a bundle manifest");
  constexpr std::string_view kIdentifier = "identifier ";
  constexpr std::string_view kTeam = "team ";
  if (!lines[1].starts_with(kIdentifier) || !is_token(lines[1].substr(kIdentifier.size()))) {
    return bad("bad identifier line");
  }
  if (!lines[2].starts_with(kTeam) || !is_token(lines[2].substr(kTeam.size()))) return bad("bad team line");

  BundleManifest manifest;
  manifest.identifier = std::string(lines[1].substr(kIdentifier.size()));
  manifest.team = std::string(lines[2].substr(kTeam.size()));
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto fields = split(lines[i], '\t');
    const std::string line_no = "line " + std::to_string(i + 1) + ": ";
    ManifestEntry entry{};
    if (fields[0] == "d" && fields.size() == 2) {
      entry = {ManifestEntry::Kind::Directory, std::string(fields[1]), {}, {}};
    } else if (fields[0] == "f" && fields.size() == 3) {
      if (!is_sha256_hex(fields[1])) return bad(line_no + "bad hash");
      entry = {ManifestEntry::Kind::File, std::string(fields[2]), std::string(fields[1]), {}};
    } else if (fields[0] == "l" && fields.size() == 3) {
      if (!is_plain_text(fields[2])) return bad(line_no + "bad link target");
      entry = {ManifestEntry::Kind::Link, std::string(fields[1]), {}, std::string(fields[2])};
    } else {
      return bad(line_no + "bad entry");
    }
    if (!is_bundle_path(entry.path) || is_signature_file(entry.path)) return bad(line_no + "bad path");
    if (!manifest.entries.empty()) {
      // Requiring each path to be greater than the last rules out duplicates anywhere in the list,
      // and gives the verifier the order its comparison needs.
      const std::string& previous = manifest.entries.back().path;
      if (previous == entry.path) return bad(line_no + "duplicate path: " + entry.path);
      if (previous > entry.path) return bad(line_no + "unsorted path: " + entry.path);
    }
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

Result<std::vector<ManifestEntry>> scan_bundle(const std::filesystem::path& root) {
  vmk_common::ensure_sodium();
  vmk_common::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::last_os_error());
  Scanner scanner;
  if (auto walked = scanner.walk(std::move(fd), {}); !walked) return std::unexpected(walked.error());
  // The walk does not yield full paths in byte order: it gives a, a/b, a.txt, but '.' (0x2e) sorts
  // before '/' (0x2f), so the list must read a, a.txt, a/b.
  std::sort(scanner.entries.begin(), scanner.entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  return std::move(scanner.entries);
}

}  // namespace korvane::updater
