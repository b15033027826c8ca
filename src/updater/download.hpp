// The update package: its URL from the release page, the allow-list it must pass, the private download
// directory, and the download over verified HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "updater/paths.hpp"
#include "updater/scheduler.hpp"
#include "vmk_common/error.hpp"
#include "vmk_common/net/tls.hpp"
#include "vmk_common/process_runner.hpp"
#include "vmks_http/http_client.hpp"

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

// A blocking client for an https URL whose certificate checks are never turned off: the remembered
// flavour when it needed no exception, else the probe through the flavour chain with verification on.
vmk_common::Result<http::BlockingHttpClient> create_strict_http_client(const std::string& url,
                                                                       const http::HttpClientFactory& clients,
                                                                       vmk_common::TlsFallbackMemory& memory);

// What a package download may take. A limit that is hit fails the download like a broken transfer.
struct DownloadLimits {
  std::chrono::milliseconds connect{30'000};
  long min_bytes_per_second = 1024;
  std::chrono::seconds slow_for{60};
  std::chrono::milliseconds total{30 * 60 * 1000};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// Streams the package at `url` (https only, redirects included, at most 10) into a new file of `dir`
// named after the URL's last path segment, created 0600 and exclusively. Returns the file's path.
vmk_common::Result<std::string> download_to_file(const http::BlockingHttpClient& client,
                                                 const std::string& url, const std::string& dir,
                                                 const DownloadLimits& limits = {});

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(std::uint16_t status);

struct PackageFetchDeps {
  const http::HttpClientFactory* clients = nullptr;
  vmk_common::TlsFallbackMemory* tls = nullptr;
  std::shared_ptr<vmk_common::ProcessRunner> runner;
  UpdaterPaths paths;
  DownloadLimits limits;
};

// The strict client, the private download directory and the download, in this order.
vmk_common::Result<DownloadedPackage> fetch_update_package(const PackageFetchDeps& deps,
                                                           const std::string& url);

}  // namespace korvane::updater
