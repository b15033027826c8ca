// The configuration records inside Data::SyncConfig, Socks and SocksWs, and their lenient reading.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/data.hpp"

namespace korvane::ipc {
namespace {

using vmk_common::config::Config;
using vmk_common::config::Config2;
using vmk_common::config::Socks5Server;
using Pair = std::pair<Config, Config2>;

// The pair of a SyncConfig read from `text`, or none when the message is rejected.
std::optional<Pair> read_pair(const std::string& text) {
  // "None" covers two outcomes: text that is rejected, and a SyncConfig whose content is null. The
  // text must name a SyncConfig, since `std::get` throws for any other kind of message.
  const auto d = data_from_json(text);
  if (!d) return std::nullopt;
  const auto& sync = std::get<Data::SyncConfig>(d->value);
  if (!sync.value) return std::nullopt;
  return *sync.value;
}

// One row is checked in both key orders. A row without `expected` must set both flags, because an
// accepted message is compared with `*expected`, which would then be empty.
struct Case {
  std::string config, config2;          // the two records' JSON
  // Edits start from a default pair, so a row states just the fields that differ and the
  // comparison also proves that the others kept their defaults.
  std::function<void(Pair&)> expected;  // edits of a default pair; none: rejected
  bool rejected_direct = false;         // with "t" first
  bool rejected_kept = false;           // with "c" first
};

TEST(IpcConfigJson, RecordsAreReadLeniently) {
  // Leniency concerns values, not structure: a repeated field name or an array with one element
  // too many rejects the message. Numbers out of range count as wrong values: 4294967296 is 2^32
  // and does not fit, so `nat_type` keeps its default, while -2147483648 is the lowest 32-bit
  // value and is read. Likewise 256 does not fit a byte and discards the whole `key_pair`.
  const std::vector<Case> cases = {
      {"{}", "{}", [](Pair&) {}},
      {"[]", "[]", [](Pair&) {}},
      {R"({"id":"abc","x":[1,{"y":2}]})", "{}", [](Pair& p) { p.first.id = "abc"; }},
      {R"(["a","b","c"])", "{}",
       [](Pair& p) {
         // An array fills the fields by position, and those after its end keep their defaults.
         p.first.id = "a";
         p.first.enc_id = "b";
         p.first.password = "c";
       }},
      {R"(["a","b","c","d",[[],[]],true,{},8])", "{}", nullptr, true, true},
      {R"({"salt":"a","salt":"b"})", "{}", nullptr, true, true},
      // Wrong plain values take the default; the rest of the record is read.
      {R"({"id":1,"enc_id":"e"})", "{}", [](Pair& p) { p.first.enc_id = "e"; }},
      {R"({"id":true,"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }},
      {R"({"id":null,"key_confirmed":"yes"})", "{}", [](Pair&) {}},
      {"{}", R"({"nat_type":"1","serial":5})", [](Pair& p) { p.second.serial = 5; }},
      {"{}", R"({"nat_type":4294967296,"serial":-2147483648})",
       [](Pair& p) { p.second.serial = -2147483648; }},
      {"{}", R"({"nat_type":1.5,"unlock_pin":"p"})", [](Pair& p) { p.second.unlock_pin = "p"; }},
      {"{}", R"({"nat_type":2,"rendezvous_server":false})", [](Pair& p) { p.second.nat_type = 2; }},
      // Arrays and objects of the wrong type: an error read straight from the text, skipped in a kept copy.
      {R"({"id":["x"],"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }, true, false},
      {R"({"key_confirmed":{},"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }, true, false},
      {R"({"key_pair":{},"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }, true, false},
      {R"({"keys_confirmed":[true],"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }, true, false},
      {"{}", R"({"options":["a"],"serial":1})", [](Pair& p) { p.second.serial = 1; }, true, false},
      {"{}", R"({"nat_type":[1],"serial":1})", [](Pair& p) { p.second.serial = 1; }, true, false},
      {"{}", R"([[1],2])", [](Pair& p) { p.second.nat_type = 2; }, true, false},
      // Right outer type, malformed inside: the whole field keeps its default.
      {R"({"key_pair":[[1,256],[2]],"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }},
      {R"({"key_pair":[[1]],"salt":"s"})", "{}", [](Pair& p) { p.first.salt = "s"; }},
      {R"({"key_pair":[[1],[2],[3]]})", "{}", [](Pair&) {}},
      {R"({"key_pair":[[1],{}]})", "{}", [](Pair&) {}},
      {R"({"keys_confirmed":{"a":true,"b":1}})", "{}", [](Pair&) {}},
      {"{}", R"({"options":{"a":"1","b":2}})", [](Pair&) {}},
      {R"({"key_pair":[[1,2],[3]]})", "{}",
       [](Pair& p) {
         // The first inner array is the secret key, the second the public key.
         const std::uint8_t sk[] = {1, 2};
         p.first.key_pair.secret_key = vmk_common::SecretBytes(sk);
         p.first.key_pair.public_key = {3};
       }},
      {R"({"keys_confirmed":{"a":true,"a":false}})", "{}",
       [](Pair& p) {
         // Within a map a repeated key is allowed and the last value wins, unlike a repeated field
         // of a record, which is an error.
         p.first.keys_confirmed = {{"a", false}};
       }},
      {"{}", R"({"options":{"k":"1","k":"2"}})",
       [](Pair& p) {
         p.second.options = {{"k", "2"}};
       }},
      // `socks` is strict, its own fields lenient.
      {"{}", R"({"socks":null})", [](Pair&) {}},
      {"{}", R"({"socks":{"proxy":"p","username":1}})",
       [](Pair& p) {
         // The number given for `username` is dropped and the proxy is kept: a wrong plain value
         // does not spoil the rest of the server.
         p.second.socks = Socks5Server{"p", "", ""};
       }},
      {"{}", R"({"socks":["p","u","w"]})",
       [](Pair& p) {
         // The server can be given by position too. An empty array still yields a server with
         // empty fields, whereas null yields no server.
         p.second.socks = Socks5Server{"p", "u", "w"};
       }},
      {"{}", R"({"socks":[]})", [](Pair& p) { p.second.socks = Socks5Server{}; }},
      {"{}", R"({"socks":"p"})", nullptr, true, true},
      {"{}", R"({"socks":1})", nullptr, true, true},
      {"{}", R"({"socks":["p","u","w","x"]})", nullptr, true, true},
      {"{}", R"({"socks":{"proxy":"a","proxy":"b"}})", nullptr, true, true},
      // The records themselves must be objects or arrays.
      {"null", "{}", nullptr, true, true},
      {"{}", "\"x\"", nullptr, true, true},
  };
  for (const Case& c : cases) {
    const std::string content = "[" + c.config + "," + c.config2 + "]";
    SCOPED_TRACE(content);
    // Stays empty for rejected rows and is not read for them.
    std::optional<Pair> expected;
    if (c.expected) {
      expected.emplace();
      c.expected(*expected);
    }
    // With "t" first the kind is known when the content is reached, so it can be read directly.
    // With "c" first the content has to be kept until the kind is known. The two ways differ for
    // arrays and objects of the wrong type, hence two flags per row.
    const auto direct = read_pair(R"({"t":"SyncConfig","c":)" + content + "}");
    const auto kept = read_pair(R"({"c":)" + content + R"(,"t":"SyncConfig"})");
    if (c.rejected_direct) {
      EXPECT_FALSE(direct.has_value());
    } else {
      // Fatal, as the next line dereferences the result; a failure here also ends the loop, so
      // later rows are not run.
      ASSERT_TRUE(direct.has_value());
      EXPECT_TRUE(*direct == *expected);
    }
    if (c.rejected_kept) {
      EXPECT_FALSE(kept.has_value());
    } else {
      ASSERT_TRUE(kept.has_value());
      EXPECT_TRUE(*kept == *expected);
    }
  }
}

TEST(IpcConfigJson, SyncConfigContent) {
  // Compared as a whole message, because `read_pair` would give none both for null and for a
  // rejected text.
  EXPECT_TRUE(data_from_json(R"({"t":"SyncConfig","c":null})") == Data(Data::SyncConfig{}));
  EXPECT_TRUE(data_from_json(R"({"t":"SyncConfig","c":[{},{}]})") == Data(Data::SyncConfig{{Pair{}}}));
  // The content must be null or an array of exactly two records; one, three or no elements are
  // rejected, and so is an object.
  for (const char* bad : {R"({"t":"SyncConfig","c":[]})", R"({"t":"SyncConfig","c":[{}]})",
                          R"({"t":"SyncConfig","c":[{},{},{}]})", R"({"t":"SyncConfig","c":{}})",
                          R"({"t":"SyncConfig","c":"x"})", R"({"t":"SyncConfig","c":true})"}) {
    EXPECT_FALSE(data_from_json(bad).has_value()) << bad;
  }
}

TEST(IpcConfigJson, ConfigWithoutIdLeavesItOut) {
  Config c;
  c.enc_id = "e";
  const std::string json = data_to_json(Data::SyncConfig{{Pair{c, Config2{}}}});
  // An empty id is omitted, not written as an empty string.
  EXPECT_EQ(json.find("\"id\""), std::string::npos);
  // The opening `[{` is part of the search, so `enc_id` must come first when there is no id. Once
  // an id is set, it takes the first place.
  EXPECT_NE(json.find(R"([{"enc_id":"e",)"), std::string::npos);
  c.id = "1";
  EXPECT_NE(data_to_json(Data::SyncConfig{{Pair{c, Config2{}}}}).find(R"([{"id":"1","enc_id":"e",)"),
            std::string::npos);
}

TEST(IpcConfigJson, SocksAndSocksWsContent) {
  // A server may be a short array, as ["p"] shows, but the content of SocksWs must have exactly
  // two elements, a server or null and then a string. That string is strict: a number there
  // rejects the message instead of becoming empty. Null content and a server with an empty proxy
  // are different values.
  const std::vector<std::pair<std::string, std::optional<Data>>> cases = {
      {R"({"t":"Socks","c":null})", Data::Socks{}},
      {R"({"t":"Socks","c":{"proxy":""}})", Data::Socks{Socks5Server{}}},
      {R"({"t":"Socks","c":["p"]})", Data::Socks{Socks5Server{"p", "", ""}}},
      {R"({"t":"Socks","c":"p"})", std::nullopt},
      {R"({"t":"Socks","c":1})", std::nullopt},
      {R"({"t":"SocksWs","c":null})", Data::SocksWs{}},
      {R"({"t":"SocksWs","c":[null,"Y"]})", Data::SocksWs{{{std::nullopt, "Y"}}}},
      {R"({"t":"SocksWs","c":[["p","u"],""]})", Data::SocksWs{{{Socks5Server{"p", "u", ""}, ""}}}},
      {R"({"t":"SocksWs","c":[null,1]})", std::nullopt},
      {R"({"t":"SocksWs","c":[null]})", std::nullopt},
      {R"({"t":"SocksWs","c":[null,"Y",1]})", std::nullopt},
      {R"({"t":"SocksWs","c":["p","Y"]})", std::nullopt},
      {R"({"t":"SocksWs","c":{"proxy":"p"}})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto read = data_from_json(text);
    EXPECT_EQ(read.has_value(), expected.has_value()) << text;
    // If just one of the two is present, the check above has already failed; this condition avoids
    // dereferencing the missing one.
    if (read && expected) {
      EXPECT_TRUE(*read == *expected) << text;
    }
  }
}

}  // namespace
}  // namespace korvane::ipc
