// The version service and release host of the updater tests: one HTTPS server with a certificate of
// the test CA for every test host name, reached through the HTTP client's connect-to mapping.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/peer.hpp"
#include "vmk_common/json_reader.hpp"
#include "vmks_http/http_client.hpp"

namespace korvane::testing {

struct UpdateRequest {
  std::string method;
  std::string path;
  std::string host;
  std::string body;
};

class UpdateServer {
 public:
  static constexpr const char* kHosts = "DNS:api.korvane.test,DNS:github.test,DNS:objects.test";

  explicit UpdateServer(const TempDir& dir)
      : ca_(dir.path()), routes_(dir.path() / "routes.json"), log_(dir.path() / "update.requests") {
    ca_.issue("update", kHosts);
    set_routes("{}");
    const std::string python = require_program({"/usr/bin/python3"});
    process_ = std::make_unique<PeerProcess>(
        [&](std::uint16_t port) {
          return std::vector<std::string>{python,     KORVANE_PEERS_DIR "/update_server.py",
                                          "--port",   std::to_string(port),
                                          "--cert",   (dir.path() / "update.crt").string(),
                                          "--key",    (dir.path() / "update.key").string(),
                                          "--routes", routes_.string(),
                                          "--log",    log_.string()};
        },
        dir.path() / "update.log");
  }

  // The routes object as JSON text; read by the server on every request.
  void set_routes(const std::string& json) const {
    const auto temporary = routes_.string() + ".new";
    std::ofstream(temporary) << json;
    std::filesystem::rename(temporary, routes_);
  }

  // A client factory that trusts the test CA in the platform flavour only and maps the test hosts here.
  http::HttpClientFactory clients() const {
    std::vector<std::string> connect_to;
    for (const char* host : {"api.korvane.test", "github.test", "objects.test"}) {
      connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(process_->port()));
    }
    return http::HttpClientFactory(std::make_shared<http::HttpEngine>(),
                                   http::HttpClientOptions{
                                       .get_socks = [] { return std::nullopt; },
                                       .platform_ca_file = ca_.cert().string(),
                                       .connect_to = std::move(connect_to),
                                   });
  }

  std::vector<UpdateRequest> requests() const {
    std::vector<UpdateRequest> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto doc = vmk_common::json::Document::parse(line);
      if (!doc) continue;
      UpdateRequest seen;
      for (auto member : doc->root().children()) {
        if (member.key() == "method") seen.method = member.string();
        if (member.key() == "path") seen.path = member.string();
        if (member.key() == "host") seen.host = member.string();
        if (member.key() == "body") seen.body = member.string();
      }
      out.push_back(std::move(seen));
    }
    return out;
  }

 private:
  TestCa ca_;
  std::filesystem::path routes_;
  std::filesystem::path log_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace korvane::testing
