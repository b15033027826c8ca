// Real HTTP peers of the HTTP client tests, all on 127.0.0.1: the test server (plain or HTTPS with a
// certificate of the test CA), tinyproxy, and stunnel in front of tinyproxy as an HTTPS proxy.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/peer.hpp"
#include "vmk_common/json_reader.hpp"

namespace korvane::testing {

// One request as the test server saw it.
struct SeenRequest {
  // A field that the log line lacks stays empty, so an empty `body` can mean either an empty body
  // or none logged.
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs the Python server as a child process and learns what it received through a log file: the
// server writes one JSON object per line, and `requests` reads them back. The two sides share
// nothing else.
class HttpTestServer {
 public:
  // `cert` names a certificate of the test CA in `dir` (cert.crt, cert.key); empty for plain HTTP.
  HttpTestServer(const TempDir& dir, const std::string& name, const std::string& cert,
                 const std::string& zstd_file = {})
      : log_(dir.path() / (name + ".requests")) {
    const std::string python = require_program({"/usr/bin/python3"});
    // The callback gets the port as an argument because the port is not known here. It captures
    // the constructor's arguments and `python` by reference, so it can only be used until the
    // constructor returns.
    process_ = std::make_unique<PeerProcess>(
        [&](std::uint16_t port) {
          std::vector<std::string> argv{python,   KORVANE_PEERS_DIR "/http_server.py",
                                        "--port", std::to_string(port),
                                        "--log",  log_.string()};
          // With `cert` "srv" this adds `--cert <dir>/srv.crt --key <dir>/srv.key`; both files
          // must already be in `dir`.
          if (!cert.empty()) {
            argv.insert(argv.end(), {"--cert", (dir.path() / (cert + ".crt")).string(), "--key",
                                     (dir.path() / (cert + ".key")).string()});
          }
          if (!zstd_file.empty()) argv.insert(argv.end(), {"--zstd-file", zstd_file});
          return argv;
        },
        dir.path() / (name + ".log"));
  }
  std::uint16_t port() const { return process_->port(); }
  std::string port_text() const { return std::to_string(port()); }

  // Reads the log from its start on each call, so the result holds the requests logged so far in
  // log order, not just the new ones. A log that cannot be opened gives an empty list.
  std::vector<SeenRequest> requests() const {
    std::vector<SeenRequest> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto doc = vmk_common::json::Document::parse(line);
      // A line that is not complete JSON, such as one cut off in the middle, is passed over
      // instead of failing the test.
      if (!doc) continue;
      SeenRequest seen;
      for (auto member : doc->root().children()) {
        if (member.key() == "method") seen.method = member.string();
        if (member.key() == "path") seen.path = member.string();
        if (member.key() == "body") seen.body = member.string();
        if (member.key() == "headers") {
          // If a name occurs twice, the later value replaces the earlier one.
          for (auto h : member.children())
            seen.headers[std::string(h.key())] = h.string();
        }
      }
      out.push_back(std::move(seen));
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<PeerProcess> process_;
};

// Starts a proxy that accepts clients from the loopback address only. The configuration and log
// names are fixed, so two proxies running at once need separate directories.
inline std::unique_ptr<PeerProcess> start_tinyproxy(const TempDir& dir, const std::string& basic_auth) {
  const std::string program = require_program({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
  return std::make_unique<PeerProcess>(
      [&](std::uint16_t port) {
        // The file is written inside the callback because it contains the port. `basic_auth` is
        // pasted in as it is, so it needs tinyproxy's form of user, space, password; when empty,
        // the line is left out and the proxy asks for no login.
        const auto conf =
            dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                            "\nListen 127.0.0.1\nTimeout 60\nMaxClients 40\n"
                                            "Allow 127.0.0.1\nLogLevel Info\n" +
                                            (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n"));
        // `-d` keeps tinyproxy in the foreground, so the started process is the proxy itself and
        // not a parent that exits at once.
        return std::vector<std::string>{program, "-d", "-c", conf.string()};
      },
      dir.path() / "tinyproxy.log");
}

// TLS with the certificate `cert` of the test CA in front of 127.0.0.1:backend.
inline std::unique_ptr<PeerProcess> start_stunnel(const TempDir& dir, const std::string& cert,
                                                  std::uint16_t backend) {
  const std::string program = require_program({"/usr/bin/stunnel4", "/usr/bin/stunnel"});
  return std::make_unique<PeerProcess>(
      [&](std::uint16_t port) {
        // `foreground = yes` keeps stunnel from detaching, and the empty `pid` turns its pid file
        // off. The file name contains `cert`, so instances with different certificates can share a
        // directory.
        const auto conf =
            dir.write(cert + "-stunnel.conf",
                      "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                          "\nconnect = 127.0.0.1:" + std::to_string(backend) +
                          "\ncert = " + (dir.path() / (cert + ".crt")).string() +
                          "\nkey = " + (dir.path() / (cert + ".key")).string() + "\n");
        return std::vector<std::string>{program, conf.string()};
      },
      dir.path() / (cert + "-stunnel.log"));
}

}  // namespace korvane::testing
