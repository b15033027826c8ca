// A configuration pair as a long-running installation has it, shared by the benchmarks that move one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ipc/data.hpp"
#include "vmk_common/base64.hpp"

namespace korvane::bench {

// 50 options and 20 trusted devices.
inline ipc::Data long_running_sync_config() {
  vmk_common::config::Config c;
  c.id = "1234567890";
  c.enc_id = "00" + std::string(56, 'e');
  c.password = "00" + std::string(72, 'p');
  c.salt = "Xk3aP9qLm2";
  std::vector<std::uint8_t> sk(64);
  for (std::size_t i = 0; i < sk.size(); ++i)
    sk[i] = static_cast<std::uint8_t>(i * 37 + 11);
  c.key_pair.secret_key = vmk_common::SecretBytes(sk);
  c.key_pair.public_key.assign(sk.begin() + 32, sk.end());
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.net", true}, {"rs-sg.example.net", true}, {"127.0.0.1:21116", false}};

  vmk_common::config::Config2 c2;
  c2.rendezvous_server = "rs-ny.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00" + std::string(40, 'u');
  // The trusted-device list is held sealed: "00" and Base64 of the sealed list of 20 devices.
  std::string devices;
  for (int i = 0; i < 20; ++i) {
    devices += "{\"hwid\":\"" + std::string(44, static_cast<char>('A' + i)) + "\",\"time\":17000000" +
               std::to_string(10 + i) + ",\"id\":\"" + std::to_string(100000000 + i) +
               "\",\"name\":\"Laptop " + std::to_string(i) + "\",\"platform\":\"Mac OS\"}";
  }
  c2.trusted_devices = "00" + vmk_common::base64_encode(std::string_view(devices));
  c2.socks = vmk_common::config::Socks5Server{"socks5://127.0.0.1:1080", "proxyuser", "proxypass"};
  for (int i = 0; i < 50; ++i) {
    c2.options["option-key-number-" + std::to_string(i)] =
        i % 3 ? "Y" : "some longer value " + std::to_string(i);
  }
  return ipc::Data::SyncConfig{{{std::move(c), std::move(c2)}}};
}

}  // namespace korvane::bench
