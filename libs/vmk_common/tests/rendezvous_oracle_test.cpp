// Compares the hand-written rendezvous reader and writer with Python's protobuf on the same schema.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hex.hpp"
#include "vmk_common/wire/protos/rendezvous.hpp"

namespace vmk_common::protos {
namespace {

using test::from_hex;
using test::to_hex;

// status holds what pclose returns, a wait status in which 0 means that the command exited with 0.
// It stays -1 when the pipe could not be opened, so the callers' check against 0 covers that case
// too.
struct RunResult {
  int status = -1;
  std::vector<std::string> lines;
};

// Goes through the shell, which is why callers can put redirections and variable assignments in
// the command. Only standard output is captured.
RunResult run(const std::string& command) {
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::string line;
  char buf[4096];
  // fgets hands over at most 4095 characters at a time, so a long line is put together over
  // several rounds. The message with a 20'000-byte body gives over 40'000 hex digits, about ten
  // rounds.
  while (fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      result.lines.push_back(std::move(line));
      line.clear();
    }
  }
  // Keeps a last line that ends without a newline.
  if (!line.empty()) result.lines.push_back(line);
  result.status = pclose(pipe);
  return result;
}

class ProtobufOracle : public ::testing::Test {
 protected:
  // After a skip or a failed assertion here the test body does not run, but TearDown still does,
  // with dir_ empty if no directory was made yet.
  void SetUp() override {
    if (run(std::string(KORVANE_PYTHON) + " -c 'import google.protobuf' 2>/dev/null").status != 0) {
      GTEST_SKIP() << "python3-protobuf is not installed";
    }
    if (run("protoc --version >/dev/null 2>&1").status != 0) GTEST_SKIP() << "protoc is not installed";
    // mkdtemp writes the final name into its argument, so this has to be a writable array.
    char templ[] = "/tmp/rendezvous-oracle-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    const std::string data = KORVANE_TEST_DATA;
    ASSERT_EQ(run("protoc --python_out=" + dir_ + " -I " + data + " " + data + "/rendezvous.proto").status,
              0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The assignment in front lets Python import the module that protoc generated into dir_. args
  // goes into the shell line unquoted, so it can carry a redirection.
  RunResult oracle(const std::string& args) {
    return run("PYTHONPATH=" + dir_ + " " + KORVANE_PYTHON + " " + KORVANE_TEST_DATA +
               "/rendezvous_oracle.py " + args);
  }

  std::string dir_;
};

TEST_F(ProtobufOracle, OurWriterReproducesProtobufEncodings) {
  const auto generated = oracle("generate 20240611 25");
  ASSERT_EQ(generated.status, 0);
  // 1 + 24 * 25 = 601 lines. A shorter output fails here instead of passing with fewer messages
  // compared.
  ASSERT_EQ(generated.lines.size(), 1u + 24u * 25u);
  for (const auto& hex : generated.lines) {
    SCOPED_TRACE(hex);
    auto message = parse_rendezvous_message(from_hex(hex));
    ASSERT_TRUE(message.has_value()) << message.error().text;
    // A field that the reader did not recognise could survive the byte comparison below, so this
    // is checked separately.
    EXPECT_TRUE(message->unknown_fields.empty());
    auto written = write_rendezvous_message(*message);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(to_hex(*written), hex);
  }
}

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST_F(ProtobufOracle, ProtobufReadsOurEncodingsUnchanged) {
  std::vector<RendezvousMessage> samples;
  const auto add = [&](RendezvousPayload p) { samples.push_back({std::move(p), {}}); };
  add(NatTestRequest{-7, {}});
  add(NatTestResponse{40000, ServerListUpdate{9, {"rs-a.example:21116", "", "rs-b"}, {}}, {}});
  // The nested message is present but holds only defaults, in contrast to the filled one above.
  add(NatTestResponse{1, ServerListUpdate{}, {}});
  add(KeyExchangeMessage{{Bytes(32, 0xab), {}, Bytes(48, 0x01)}, 1, Bytes(100, 0x77), {}});
  add(HttpProxyRequest{"POST",
                       "/api/x?y=1",
                       {{"Content-Type", "application/json", {}}, {"", "", {}}},
                       bytes("{\"a\":1}"),
                       {}});
  add(HttpProxyResponse{200, {{"Server", "x", {}}}, Bytes(20'000, 0x42), "relay failed \xc3\xa9", {}});
  Member8 m8{"s1", -1, "s3", INT32_MAX, "s5", "s6", INT32_MIN, true, 9, Bytes{0, 1, 2}, "s11", "s12", {}};
  add(m8);
  Member9 m9;
  m9.field1 = bytes("b");
  m9.field5 = true;
  m9.field8 = NestedNumber{INT64_MIN, {}};
  m9.field9 = NestedText{};
  m9.field10 = "last";
  add(m9);
  Member11 m11;
  m11.field1 = bytes("x");
  m11.field4 = "four";
  m11.field5_or_6 = true;
  add(m11);
  Member12 m12;
  m12.field4 = NestedNumber{};
  m12.field5 = NestedText{"t", {}};
  add(m12);
  Member18 m18;
  m18.field7 = -300;
  m18.field9 = NestedNumber{5, {}};
  m18.field11 = "eleven";
  add(m18);
  Member19 m19;
  m19.field1 = bytes("one");
  m19.field3 = "three";
  m19.field4_or_5 = Bytes{};
  add(m19);
  Member22 m22{"1", "2", "3", "4", "5", "6", "7", {}};
  add(m22);
  add(Member23{"x", {"", "y"}, {}});
  add(Member29{"a", bytes("b"), "c", "d", {}});
  add(Member16{0, -1, {}});
  add(Member7{true, {}});

  const std::string input = dir_ + "/ours.hex";
  std::vector<std::string> ours;
  {
    // The inner scope closes the file, and so flushes it, before the oracle's shell opens it for
    // reading.
    std::ofstream out(input);
    for (const auto& m : samples) {
      auto written = write_rendezvous_message(m);
      ASSERT_TRUE(written.has_value());
      ours.push_back(to_hex(*written));
      out << ours.back() << "\n";
    }
  }
  const auto reencoded = oracle("reencode < " + input);
  ASSERT_EQ(reencoded.status, 0);
  ASSERT_EQ(reencoded.lines.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(reencoded.lines[i], ours[i]) << "sample " << i;
}

}  // namespace
}  // namespace vmk_common::protos
