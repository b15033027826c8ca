// The update package: its URL from the release page, the allow-list it must pass, the private download
// directory, and the download over verified HTTPS.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "updater/paths.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::updater {

// The package URL and the version named by a release page address.
std::pair<std::string, std::string> build_download_url(std::string_view release_page);

// One plain file name: not empty, no "/", "\" or ":", not "." or "..".
bool is_safe_path_component(std::string_view text);

// "https://" + host + "/korvane/korvane/releases/download/<tag>/<file>" and nothing else, written exactly
// as the URL standard serialises it.
bool validate_download_url(std::string_view url, std::string_view release_host);

// A fresh root-owned 0700 directory from the download template.
vmk_common::Result<std::string> create_private_download_dir(vmk_common::ProcessRunner& runner,
                                                            const UpdaterPaths& paths);

}  // namespace korvane::updater
