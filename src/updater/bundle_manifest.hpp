// The signed file list of an update bundle: "Contents/_CodeSignature/manifest" names every directory,
// file (with its SHA-256) and symbolic link (with its target) of the bundle, and "manifest.sig" holds
// the Ed25519 signature of the manifest's bytes. One writer and one strict reader, so the signing tool
// and the installer cannot disagree on the format.
//
//   bundle-manifest 1
//   identifier <bundle id>
//   team <team id>
//   d<TAB><path>
//   f<TAB><sha256 hex><TAB><path>
//   l<TAB><path><TAB><target>
//
// UTF-8, every line ends in LF, entries sorted by the bytes of their paths, paths relative to the
// bundle without empty, "." or ".." components. The two signature files are not listed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vmk_common/error.hpp"

namespace korvane::updater {

inline constexpr std::string_view kSignatureDir = "Contents/_CodeSignature";
inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kSignatureName = "manifest.sig";
inline constexpr std::size_t kMaxManifestSize = 4 * 1024 * 1024;
inline constexpr std::size_t kManifestSignatureSize = 64;

struct ManifestEntry {
  enum class Kind { Directory, File, Link } kind;
  std::string path;
  std::string sha256_hex;  // files only, lower-case
  std::string target;      // links only, the link's text

  bool operator==(const ManifestEntry&) const = default;
};

struct BundleManifest {
  std::string identifier;
  std::string team;
  std::vector<ManifestEntry> entries;
};

// The manifest text; entries are written in path order whatever their order here. Fails on a value the
// format cannot carry (an empty or blank identifier or team, a path the reader would refuse, a tab or
// line end in a link target).
vmk_common::Result<std::string> write_manifest(const BundleManifest& manifest);

// Reads a manifest; every deviation from the format (unknown kind, duplicate or unsorted path, bad hex,
// a missing or extra field, a bad path, no final line end) fails with InvalidData.
vmk_common::Result<BundleManifest> parse_manifest(std::string_view text);

// Lists the bundle at `root` as the manifest would, in path order, without following any link: each
// directory is opened relative to its parent with O_NOFOLLOW and files are hashed through the opened
// descriptor. The two signature files are left out. Anything but a directory, regular file or link, or a
// name the manifest cannot carry, fails with the text "unsupported file: " + path.
vmk_common::Result<std::vector<ManifestEntry>> scan_bundle(const std::filesystem::path& root);

}  // namespace korvane::updater
