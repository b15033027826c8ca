// Replays the seed corpus of the data_from_json fuzz target under its property.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "data_from_json_check.hpp"

namespace korvane::fuzz {
namespace {

TEST(IpcFuzzCorpus, DataFromJsonSeedsHoldTheProperty) {
  const std::filesystem::path dir = std::filesystem::path(KORVANE_FUZZ_CORPUS) / "data_from_json";
  std::size_t files = 0;
  std::size_t accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string input = ss.str();
    ++files;
    if (ipc::data_from_json(input)) ++accepted;
    const auto failure = check_data_from_json(input);
    EXPECT_FALSE(failure.has_value()) << entry.path() << ": " << failure.value_or("");
  }
  // The corpus is there and exercises the accepting paths, not only rejections.
  EXPECT_GT(files, 0u);
  EXPECT_GT(accepted, files / 4);
}

// Inputs whose decoded value is not what it re-encodes to on its face: a key given twice, an
// infinite coordinate, data that is never written.
TEST(IpcFuzzCorpus, PropertyHoldsForLossyButValidInputs) {
  for (const char* input :
       {R"({"t":"Options","c":{"a":"1","a":"2"}})",
        R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1e39,"y":0,"argb":0,"btns":0,"text":""}}]})",
        R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[1],"compressed":true,"conn_id":3}})",
        R"({"c":[{"id":7,"salt":[1]},{"nat_type":"x"}],"t":"SyncConfig"})"}) {
    EXPECT_FALSE(check_data_from_json(input).has_value()) << input;
  }
}

}  // namespace
}  // namespace korvane::fuzz
