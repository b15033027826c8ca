// The IPC message catalogue: every variant's exact JSON both ways, the other envelope forms a reader
// accepts, and what it rejects.
#include "ipc/data.hpp"
#include "ipc_data_catalogue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace korvane::ipc {
namespace {

using vmk_common::config::Config;
using vmk_common::config::Config2;
using D = Data;
using test_catalogue::catalogue;
using test_catalogue::Row;

// Takes a brace list so the numbers become the elements themselves: bytes({1}) is one byte of
// value 1, and bytes({97, 98}) holds the two bytes of "ab".
Bytes bytes(std::initializer_list<std::uint8_t> b) {
  return Bytes(b);
}

// The variants whose "c" a reader may leave out: the unit variants and those with an optional payload.
const std::set<std::string> top_level_may_omit = {
    "SystemInfo",
    "Authorize",
    "Close",
    "UserSid",
    "OnlineStatus",
    "Options",
    "NatType",
    "ConfirmedKey",
    "Socks",
    "Test",
    "SyncConfig",
    "TestRendezvousServer",
    "Deployed",
    "Empty",
    "Disconnected",
    "SwitchSidesBack",
    "VoiceCallIncoming",
    "StartVoiceCall",
    "CheckHwcodec",
    "VideoConnCount",
    "HwCodecConfig",
    "ClearTrustedDevices",
    "InstallOption",
    "SocksWs",
    "HasNoActiveConns",
    "ControlPermissionsRemoteModify",
};
// The same rule for variants that sit inside another message's payload. They are looked up by tag
// alone, whatever type encloses them, so a tag shared by two nested types must allow or forbid
// omission in both. A tag listed here either has no payload or, like "ConnCount", an optional one.
const std::set<std::string> nested_may_omit = {
    "Refresh", "Ping", "Pong",         "ConnCount", "RequestStart", "WillClose",
    "Clear",   "Exit", "OffSucceeded", "OffByPeer", "OffUnknown",
};

// Rewrites of the writer's form. An envelope is an object whose keys are exactly "t" or "t","c".
using ojson = nlohmann::ordered_json;

// Recognises the writer's form and nothing looser. ordered_json keeps members in the order they
// were inserted, so begin() is the first key in the text, and an object that starts with "c" does
// not count. A payload record with a "t" member of its own, such as a written cursor with six
// members, is ruled out by its size. The empty() test must come before begin() is dereferenced.
bool is_envelope(const ojson& j) {
  if (!j.is_object() || j.empty() || j.size() > 2 || j.begin().key() != "t") return false;
  // A lone "t" is enough; with two members the second must be "c", so a record such as
  // {"t":1,"x":2} is treated as plain data.
  return j.size() == 1 || std::next(j.begin()).key() == "c";
}

// ContentFirst turns {"t":T,"c":C} into {"c":C,"t":T}, and Array turns it into [T,C].
enum class Form { ContentFirst, Array };

// Builds a converted copy by recursion, so one call changes the envelopes at every depth and
// leaves the input alone. For example {"t":"Mouse","c":{"t":"Click","c":"Left"}} becomes
// ["Mouse",["Click","Left"]] as Array and {"c":{"c":"Left","t":"Click"},"t":"Mouse"} as
// ContentFirst.
ojson rewrite(const ojson& j, Form form) {
  if (is_envelope(j)) {
    // The array form needs both elements, since the reader refuses ["Close"], so a missing "c"
    // becomes null there: {"t":"Close"} turns into ["Close",null]. The content-first form does not
    // use this null and leaves the member out again.
    const ojson content = j.contains("c") ? rewrite(j["c"], form) : ojson(nullptr);
    if (form == Form::Array) return ojson::array({j["t"], content});
    ojson out = ojson::object();
    // Insertion order is output order in ordered_json, so "c" has to be set before "t"; swapping
    // the two assignments would reproduce the writer's own form and test nothing new.
    if (j.contains("c")) out["c"] = content;
    out["t"] = j["t"];
    return out;
  }
  if (j.is_array()) {
    // Starting from an explicit array keeps an empty one as []. A default ojson is null and would
    // still be null after a loop with no elements.
    ojson out = ojson::array();
    for (const auto& e : j)
      out.push_back(rewrite(e, form));
    return out;
  }
  if (j.is_object()) {
    // As with arrays, the explicit object keeps {} from turning into null. Keys are copied in
    // their original order, and only the values are converted, as an envelope may sit below a
    // plain record.
    ojson out = ojson::object();
    for (const auto& [k, v] : j.items())
      out[k] = rewrite(v, form);
    return out;
  }
  // Strings, numbers, booleans and null hold no envelope and pass through unchanged.
  return j;
}

// Every envelope in document order (pointers into `j`).
void envelopes(ojson& j, std::vector<ojson*>& out) {
  // The envelope is recorded before its children are visited, so the message itself, when it is an
  // envelope, is entry 0 and nested ones follow. OmittedContentAcceptedExactlyWhereAllowed depends
  // on that position to choose its list.
  if (is_envelope(j)) out.push_back(&j);
  // True for both arrays and objects; iterating an object yields its member values. The collected
  // pointers refer into the tree, so erasing or replacing a parent's content leaves those to its
  // children dangling.
  if (j.is_structured()) {
    for (auto& e : j)
      envelopes(e, out);
  }
}

// Checks that the table the other tests loop over is complete, then pins a few names and
// positions. Without this, a variant missing from the catalogue would go untested there without a
// failure.
TEST(IpcData, EveryVariantIsCoveredAndIndexed) {
  std::set<std::size_t> indices;
  for (const Row& row : catalogue())
    indices.insert(row.value.index());
  // Indices go into a set, so several rows for one variant count once, and a variant that loses
  // its last row brings the count down to 59.
  EXPECT_EQ(indices.size(), 60u);
  EXPECT_EQ(Data(D::Login{}).kind_name(), "Login");
  // Fixed positions catch a variant inserted, removed or moved ahead of them: one added before
  // SyncConfig would make its index 19.
  EXPECT_EQ(Data(D::SyncConfig{}).index(), 18u);
  EXPECT_EQ(Data(D::ControlPermissionsRemoteModify{}).index(), 59u);
  EXPECT_EQ(Data(D::ControlPermissionsRemoteModify{}).kind_name(), "ControlPermissionsRemoteModify");
}

// The output is compared as text, so member order, spacing and number format all matter, not just
// the meaning. The same text is then read back and must give an equal value.
TEST(IpcData, WritesAndReadsEveryVariantExactly) {
  for (const Row& row : catalogue()) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(data_to_json(row.value), row.json);
    const auto read = data_from_json(row.json);
    // ASSERT leaves the test here on failure, because the next line dereferences the result. The
    // first row that cannot be read therefore ends the loop, and the trace names its JSON.
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == row.value);
  }
}

// Each row is converted at all its levels and must still read as the row's own value, so the
// envelope form carries no meaning. The content-first form also makes the reader deal with content
// before it knows the tag that gives its type.
TEST(IpcData, ReadsContentFirstAndArrayForms) {
  for (const Row& row : catalogue()) {
    // Parsed into the ordered type because is_envelope judges by key order; a plain nlohmann::json
    // would sort "c" ahead of "t" and no two-member envelope would be found.
    const ojson j = ojson::parse(row.json);
    for (Form form : {Form::ContentFirst, Form::Array}) {
      const std::string text = rewrite(j, form).dump();
      SCOPED_TRACE(text);
      const auto read = data_from_json(text);
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(*read == row.value);
    }
  }
}

// Removes "c" from one envelope at a time, at the top and at each nested level, and requires the
// reader to agree with the two lists in both directions: it must accept what they name and refuse
// the rest.
TEST(IpcData, OmittedContentAcceptedExactlyWhereAllowed) {
  for (const Row& row : catalogue()) {
    ojson j = ojson::parse(row.json);
    std::vector<ojson*> list;
    envelopes(j, list);
    // The outer list serves just for the number of envelopes. Each round works on a fresh copy,
    // since erasing the "c" of an outer envelope also destroys the envelopes nested in it.
    for (std::size_t i = 0; i < list.size(); ++i) {
      ojson copy = j;
      std::vector<ojson*> copies;
      // Pointers must be collected again from the copy, as those in the outer list refer to j.
      // Both walks take the same order, so entry i is the same envelope in each.
      envelopes(copy, copies);
      const std::string tag = (*copies[i])["t"];
      // Erasing by key does nothing when the envelope has no "c", so a unit variant is tested in
      // the writer's own form and its tag must be in the list.
      copies[i]->erase("c");
      const std::string text = copy.dump();
      SCOPED_TRACE(text);
      // Entry 0 is the message itself, and later entries are nested variants with their own list.
      // For a message such as {"t":"Mouse","c":{"t":"Refresh"}}, round 0 looks up "Mouse" and
      // expects refusal, while round 1 looks up "Refresh" and expects success.
      const bool allowed = i == 0 ? top_level_may_omit.contains(tag) : nested_may_omit.contains(tag);
      const auto read = data_from_json(text);
      EXPECT_EQ(read.has_value(), allowed);
      if (read) {
        // Values are not compared, because a payload the row carried may now be gone; the message
        // must still be the same variant.
        EXPECT_EQ(read->index(), row.value.index());
      }
    }
  }
}

// Checks the value that the index comparison above cannot see: a left-out payload must read as the
// default, absent one, both for a message and for a variant nested in it.
TEST(IpcData, OmittedOptionalContentReadsAsAbsent) {
  EXPECT_TRUE(data_from_json(R"({"t":"SyncConfig"})") == Data(D::SyncConfig{}));
  EXPECT_TRUE(data_from_json(R"({"t":"UserSid"})") == Data(D::UserSid{}));
  EXPECT_TRUE(data_from_json(R"({"t":"DataPortableService","c":{"t":"ConnCount"}})") ==
              Data(D::DataPortableService{DataPortableService::ConnCount{}}));
}

// Inputs that read as a message other than the writer's form gives.
TEST(IpcData, AcceptsOtherForms) {
  // Some results are less obvious than others. A repeated key in the Options map keeps the last
  // value, so "a" ends as "2". Bytes may come as a string, so "hi" gives 104 and 105. A surrogate
  // pair in "Layout" joins into one character. The coordinate 1e39 fits a double but exceeds the
  // largest float, about 3.4e38, and is read as infinity rather than refused.
  const std::vector<std::pair<std::string, Data>> cases = {
      {R"({"t":"Close","c":null})", D::Close{}},
      {R"({"c":null,"t":"Close"})", D::Close{}},
      {R"({"t":{"Close":null}})", D::Close{}},
      {R"(["Close",null])", D::Close{}},
      {R"({"t":{"Theme":null},"c":"x"})", D::Theme{"x"}},
      {R"({"c":"x","t":{"Theme":null}})", D::Theme{"x"}},
      {R"({"x":[1,{"y":2}],"t":"Close","z":"w"})", D::Close{}},
      // Keys and tags are compared after escape processing.
      {R"({"\u0074":"Theme","\u0063":"\u0061"})", D::Theme{"a"}},
      {R"({"t":"\u0043lose"})", D::Close{}},
      {" \t\r\n{\"t\":\"Close\"} \n\r\t ", D::Close{}},
      {R"({"t":"SwitchSidesUuid","c":["a","b",{"Consume":null},true]})",
       D::SwitchSidesUuid{{"a", "b", SwitchSidesUuidAction::Consume, true}}},
      {R"({"t":"RemoveTrustedDevices","c":["ab"]})", D::RemoveTrustedDevices{{bytes({97, 98})}}},
      {R"({"t":"RemoveTrustedDevices","c":["a\u0000",[1]]})",
       D::RemoveTrustedDevices{{bytes({97, 0}), bytes({1})}}},
      {R"({"t":"Login","c":{"x":1,"id":0,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,)"
       R"("peer_id":"","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,"clipboard":false,)"
       R"("audio":false,"file":false,"file_transfer_enabled":false,"restart":false,"recording":false,)"
       R"("block_input":false,"privacy_mode":false,"from_switch":false}})",
       D::Login{}},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", D::Options{{{{"a", "2"}}}}},
      // FS: extra members skipped, members in any order, data given as a string.
      {R"({"t":"FS","c":{"t":"WriteBlock","c":{"compressed":false,"data":"hi","x":[{}],"file_num":2,"id":1}}})",
       D::FS{FS::WriteBlock{.id = 1, .file_num = 2, .data = bytes({104, 105})}}},
      {R"({"t":"FS","c":{"t":{"ReadDir":null},"c":{"dir":"/","include_hidden":true}}})",
       D::FS{FS::ReadDir{.dir = "/", .include_hidden = true}}},
      {R"({"c":{"t":{"ReadDir":null},"c":{"dir":"/","include_hidden":true}},"t":"FS"})",
       D::FS{FS::ReadDir{.dir = "/", .include_hidden = true}}},
      // File results: members in reverse order, an unknown "data" member skipped.
      {R"({"t":"AllFilesResult","c":{"result":{"Err":"abc"},"path":"/tmp","conn_id":2,"id":1}})",
       D::AllFilesResult{
           .id = 1, .conn_id = 2, .path = "/tmp", .result = std::unexpected(std::string("abc"))}},
      {R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"data":[1,2,3],"compressed":true,"conn_id":3}})",
       D::FileBlockFromCM{.id = 1, .file_num = 2, .data = {}, .compressed = true, .conn_id = 3}},
      // Input messages.
      {R"({"t":"Mouse","c":{"t":"Refresh","c":null}})", D::Mouse{DataMouse::Refresh{}}},
      {R"({"t":"Mouse","c":["Click","Left"]})", D::Mouse{DataMouse::Click{InputMouseButton::Left}}},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Back":null}}})",
       D::Mouse{DataMouse::Down{InputMouseButton::Back}}},
      {R"({"t":"Keyboard","c":{"c":"Tab","x":1,"t":"KeyUp"}})",
       D::Keyboard{DataKeyboard::KeyUp{FixedKey::Tab}}},
      {R"({"t":"Keyboard","c":{"t":{"KeyDown":null},"c":"Tab"}})",
       D::Keyboard{DataKeyboard::KeyDown{FixedKey::Tab}}},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null}}})",
       D::Keyboard{DataKeyboard::KeyDown{FixedKey::Alt}}},
      {R"({"t":"Keyboard","c":{"t":"KeyUp","c":"F10"}})", D::Keyboard{DataKeyboard::KeyUp{FixedKey::F10}}},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\u00e9"}}})",
       D::Keyboard{DataKeyboard::KeyClick{InputKey::Layout{U'\u00e9'}}}},
      {R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"\ud83d\ude00"}}})",
       D::Keyboard{DataKeyboard::KeyClick{InputKey::Layout{U'\U0001F600'}}}},
      {R"({"t":"Control","c":{"t":"Resolution","c":{"maxy":599,"miny":0,"maxx":799,"minx":0,"z":1}}})",
       D::Control{DataControl::Resolution{.minx = 0, .maxx = 799, .miny = 0, .maxy = 599}}},
      // Helper and whiteboard messages.
      {R"({"t":"DataPortableService","c":["Ping",null]})",
       D::DataPortableService{DataPortableService::Ping{}}},
      {R"({"t":"PrivacyModeState","c":[1,["OffUnknown",null],""]})",
       D::PrivacyModeState{{1, PrivacyModeState::OffUnknown, ""}}},
      {R"({"t":"PrivacyModeState","c":[1,{"t":{"OffByPeer":null}},""]})",
       D::PrivacyModeState{{1, PrivacyModeState::OffByPeer, ""}}},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4,"abc"]}]})",
       D::Whiteboard{{"w", CustomEvent::Cursor{Cursor{1.0f, 2.0f, 3, 4, "abc"}}}}},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"text":"","btns":0,"argb":0,"y":0,"x":3}}]})",
       D::Whiteboard{{"w", CustomEvent::Cursor{Cursor{3.0f, 0.0f, 0, 0, ""}}}}},
      {R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":7,"x":0.1,"y":1e39,"argb":0,"btns":0,"text":""}}]})",
       D::Whiteboard{
           {"w", CustomEvent::Cursor{Cursor{0.1f, std::numeric_limits<float>::infinity(), 0, 0, ""}}}}},
      {R"({"t":"Whiteboard","c":["w",{"c":null,"t":"Exit"}]})", D::Whiteboard{{"w", CustomEvent::Exit{}}}},
  };
  // The check runs in one direction, from text to value: the writer would give a different text
  // for these values, so comparing its output with the input would fail.
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto read = data_from_json(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == expected);
  }
}

// Forms that only a copy kept because "c" came before "t" accepts: a nested variant's index in the
// array form, and {} in place of null in a one-member tag object or bare-name object.
TEST(IpcData, KeptContentAcceptsIndexAndEmptyObjectForms) {
  // Nested indices count from zero in the nested type's own order: 3 is RemoveFile in FS, 7 is
  // Refresh in DataMouse and 2 is OffUnknown in PrivacyModeState. Reordering one of those types
  // changes what these cases mean.
  const std::vector<std::pair<std::string, Data>> cases = {
      {R"({"t":"FS","c":[3,{"path":"/a","id":1,"file_num":2}]})",
       D::FS{FS::RemoveFile{.path = "/a", .id = 1, .file_num = 2}}},
      {R"({"t":"FS","c":{"t":{"ReadDir":{}},"c":{"dir":"/","include_hidden":true}}})",
       D::FS{FS::ReadDir{.dir = "/", .include_hidden = true}}},
      {R"({"t":"Mouse","c":[7,null]})", D::Mouse{DataMouse::Refresh{}}},
      {R"({"t":"Mouse","c":{"t":"Down","c":{"Left":{}}}})",
       D::Mouse{DataMouse::Down{InputMouseButton::Left}}},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":{}}}})",
       D::Keyboard{DataKeyboard::KeyDown{FixedKey::Alt}}},
      {R"({"t":"SwitchSidesUuid","c":["a","b",{"Check":{}},null]})",
       D::SwitchSidesUuid{{"a", "b", SwitchSidesUuidAction::Check, std::nullopt}}},
      {R"({"t":"DataPortableService","c":[4,5]})", D::DataPortableService{DataPortableService::ConnCount{5}}},
      {R"({"t":"Whiteboard","c":["w",[1,null]]})", D::Whiteboard{{"w", CustomEvent::Clear{}}}},
      {R"({"t":"PrivacyModeState","c":[0,[2,null],""]})",
       D::PrivacyModeState{{0, PrivacyModeState::OffUnknown, ""}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // Read straight from the text these forms are refused; in the kept copy they are accepted.
    EXPECT_FALSE(data_from_json(text).has_value());
    // Only the outer two members change places: {"t":"Mouse","c":[7,null]} becomes
    // {"c":[7,null],"t":"Mouse"}, with the content untouched. The difference between refusal above
    // and acceptance below therefore comes from member order alone.
    const ojson j = ojson::parse(text);
    ojson kept = ojson::object();
    kept["c"] = j["c"];
    kept["t"] = j["t"];
    const auto read = data_from_json(kept.dump());
    ASSERT_TRUE(read.has_value()) << kept.dump();
    EXPECT_TRUE(*read == expected);
  }
  // Outside a kept copy, and for Data itself, the index is never a tag; an out-of-range index neither.
  for (const char* text :
       {R"([7,null])", R"({"c":[18,{"path":"/a","id":1,"file_num":2}],"t":"FS"})",
        R"({"c":{"t":3,"c":{}},"t":"FS"})", R"({"c":null,"t":{"Close":{}}})", R"({"c":{},"t":"Close"})"}) {
    // The five texts mark the edges of the leniency: an index for the message itself, index 18 in
    // FS, a number as the value of a "t" member, {} inside the outer tag object, and {} as the
    // content of a unit message.
    EXPECT_FALSE(data_from_json(text).has_value()) << text;
  }
}

TEST(IpcData, RejectsInvalidEnvelopesAndContent) {
  // Many entries sit next to an accepted form. Unknown members are skipped, but a repeated known
  // one fails the message, even when both values are null, as with two "c" members. Records must
  // be complete: the second Login text lacks just "from_switch". Tuples need their exact length,
  // so MoveTo refuses both [1] and [1,2,3]. Most records refuse the positional array form, while a
  // cursor takes it with all five values and is refused here with four.
  const std::vector<std::string> rejected = {
      // Envelopes.
      "",
      " ",
      "null",
      "\"Close\"",
      "1",
      "true",
      "{}",
      "[]",
      R"(["Close"])",
      R"(["Close",null,1])",
      R"(["Close",null,])",
      R"({"t":"Close",})",
      R"({"t":"Close","c":{}})",
      R"({"t":"close"})",
      R"({"t":7})",
      R"({"t":"Nope"})",
      R"({"t":{"Close":{}}})",
      R"({"t":{"Close":null,"Test":null}})",
      R"({"t":{}})",
      R"([{"Close":null},null])",
      R"({"t":"Close","c":null,"t":"Close"})",
      R"({"t":"Close","c":null,"c":null})",
      R"({"c":1,"c":2,"t":"NatType"})",
      R"({"c":null})",
      R"({"x":1})",
      R"({"t":"Theme"})",
      R"({"t":"Theme","c":null})",
      "\xEF\xBB\xBF{\"t\":\"Close\"}",
      R"({"t":"Close"}{"t":"Close"})",
      R"({"t":"Close"} x)",
      R"({"t":"Close"}])",
      "{\"t\":\"Cl\xFFose\"}",
      "{\"t\":\"Close\",\"x\":\"\xC0\xAF\"}",
      R"({"t":"Close" /*c*/})",
      "{\"t\":\"Theme\",\"c\":\"a\x01\"}",
      R"({"t":"NatType","c":01})",
      R"({'t':'Close'})",
      // Struct content.
      R"({"t":"ChatMessage","c":["abc"]})",
      R"({"t":"ChatMessage","c":{}})",
      R"({"t":"ChatMessage","c":{"text":1}})",
      R"({"t":"ChatMessage","c":{"text":"a","text":"b"}})",
      R"({"t":"ChatMessage","c":null})",
      R"({"t":"SwitchPermission","c":{"name":"a","enabled":1}})",
      R"({"t":"Login","c":[0,false,false,false,"","","",false,"",false,false,false,false,false,false,false,false,false,false]})",
      R"({"t":"Login","c":{"id":0,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"",)"
      R"("name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,"clipboard":false,"audio":false,)"
      R"("file":false,"file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,)"
      R"("privacy_mode":false}})",
      // Value content.
      R"({"t":"RawMessage","c":"ab"})",
      R"({"t":"RawMessage","c":[256]})",
      R"({"t":"RawMessage","c":[-1]})",
      R"({"t":"RawMessage","c":[1.0]})",
      R"({"t":"RawMessage","c":null})",
      R"({"t":"UserSid","c":-1})",
      R"({"t":"UserSid","c":"1"})",
      R"({"t":"ClipboardFileEnabled","c":1})",
      R"({"t":"Theme","c":1})",
      R"({"t":"Config","c":["id"]})",
      R"({"t":"Config","c":["id",null,null]})",
      R"({"t":"Config","c":{"id":null}})",
      R"({"t":"OnlineStatus","c":[1]})",
      R"({"t":"Options","c":{"a":1}})",
      R"({"t":"Options","c":[]})",
      R"({"t":"SwitchSidesUuid","c":["a","b","Consume"]})",
      R"({"t":"SwitchSidesUuid","c":["a","b","consume",null]})",
      R"({"t":"SwitchSidesUuid","c":["a","b",1,null]})",
      R"({"t":"SwitchSidesUuid","c":["a","b",{"Check":{}},null]})",
      R"({"t":"SwitchSidesUuid","c":["a","b",{"Check":1},null]})",
      R"({"t":"RemoveTrustedDevices","c":"ab"})",
      R"({"t":"RemoveTrustedDevices","c":[1]})",
      R"({"t":"FileTransferLog","c":{"0":"a","1":"b"}})",
      R"({"t":"Close","c":0})",
      // FS.
      R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/a","id":1}}})",
      R"({"t":"FS","c":{"t":"RemoveDir","c":["/a",1,true]}})",
      R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/a","id":1,"recursive":true,"id":2}}})",
      R"({"t":"FS","c":{"t":"SendConfirm","c":"ab"}})",
      R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[["a",1,2]],)"
      R"("overwrite_detection":false,"total_size":0,"conn_id":0}}})",
      R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[{"a":1}],)"
      R"("overwrite_detection":false,"total_size":0,"conn_id":0}}})",
      R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}}})",
      R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}}})",
      R"({"t":"FS","c":[3,{"path":"/a","id":1,"file_num":2}]})",
      R"({"t":"FS","c":{"t":3,"c":{}}})",
      R"({"t":"FS","c":{"t":"readdir","c":{"dir":"/","include_hidden":true}}})",
      R"({"t":"FS","c":{"t":"ReadDir"}})",
      // File results.
      R"({"t":"FileReadDone","c":{"id":7,"file_num":0}})",
      R"({"t":"FileReadDone","c":[7,0,3]})",
      R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":0,"file_size":-1,"is_resume":true,"conn_id":3}})",
      R"({"t":"FileReadDone","c":{"id":2147483648,"file_num":0,"conn_id":3}})",
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":"Ok"}})",
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[],"Err":""}}})",
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[256]}}})",
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Err":1}}})",
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"ok":[]}}})",
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{}}})",
      // Input messages.
      R"({"t":"Mouse","c":{"t":"Refresh","c":0}})",
      R"({"t":"Mouse","c":{"t":"Down"}})",
      R"({"t":"Mouse","c":["MoveTo"]})",
      R"({"t":"Mouse","c":["Refresh"]})",
      R"({"t":"Mouse","c":{"t":"MoveTo","c":[1]}})",
      R"({"t":"Mouse","c":{"t":"MoveTo","c":[1,2,3]}})",
      R"({"t":"Mouse","c":{"t":"MoveTo","c":{"0":1,"1":2}}})",
      R"({"t":"Mouse","c":{"t":"ScrollY","c":2147483648}})",
      R"({"t":"Mouse","c":{"t":"ScrollY","c":1.0}})",
      R"({"t":"Mouse","c":{"t":"ScrollY","c":1e1}})",
      R"({"t":"Mouse","c":{"t":"Click","c":"left"}})",
      R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"ab"}}})",
      R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":""}}})",
      R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":1}}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":65536}}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":-1}}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":1.0}}})",
      R"({"t":"Keyboard","c":{"t":"KeyUp","c":"Layout"}})",
      R"({"t":"Keyboard","c":{"t":"KeyUp","c":"Raw"}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":1}}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":null,"Shift":null}}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":"alt"}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{}}})",
      R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Alt":{}}}})",
      R"({"t":"Keyboard","c":{"t":"Sequence","c":1}})",
      R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":1}})",
      R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":"true"}})",
      R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":799,"miny":0}}})",
      R"({"t":"Control","c":{"t":"Resolution","c":[0,799,0,599]}})",
      R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":799,"miny":0,"maxy":599,"minx":1}}})",
      // Helper and whiteboard messages.
      R"({"t":"DataPortableService","c":{"t":"AuthResult"}})",
      R"({"t":"DataPortableService","c":{"t":"Ping","c":0}})",
      R"({"t":"DataPortableService","c":["Ping"]})",
      R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-7,"a",1,true]}})",
      R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1],-7,"a",1,true,false,1]}})",
      R"({"t":"DataPortableService","c":{"t":"ConnCount","c":-1}})",
      R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer"}]})",
      R"({"t":"PrivacyModeState","c":[1,{"t":"offbypeer"},""]})",
      R"({"t":"PrivacyModeState","c":[1,{"t":"Off"},""]})",
      R"({"t":"PrivacyModeState","c":[1,{"t":"OffByPeer","c":1},""]})",
      R"({"t":"PrivacyModeState","c":[1,"OffByPeer",""]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":null,"argb":0,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":4294967296,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":-1,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":1.0,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":0,"btns":2147483648,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"y":1,"argb":0,"btns":0}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1,"x":1,"y":1,"argb":0,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":"1","y":1,"argb":0,"btns":0,"text":""}}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":[1,2,3,4]}]})",
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor"}]})",
      R"({"t":"Whiteboard","c":["w"]})",
  };
  for (const std::string& text : rejected) {
    // Refusal has to come back as an empty result: an exception escaping from the reader would
    // fail the test too.
    EXPECT_FALSE(data_from_json(text).has_value()) << text;
  }
}

// Only whitespace may follow the value; a NUL byte is no end of the text.
TEST(IpcData, RejectsAnyByteButWhitespaceAfterTheValue) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, because the string's length is taken from the literal rather
  // than from a search for a terminator; "\0"s is one character long. The cases put the NUL after
  // the message, between two messages, between blanks, and in front.
  for (const std::string& text : {R"({"t":"Close"})"s + '\0', R"({"t":"Close"})"s + '\0' + R"({"t":"Test"})",
                                  R"({"t":"Close"} )"s + '\0' + ' ', "\0"s + R"({"t":"Close"})"}) {
    // PrintToString escapes unprintable bytes, so a failure shows where the NUL stands.
    EXPECT_FALSE(data_from_json(text).has_value()) << testing::PrintToString(text);
  }
}

// A skipped value only has to be well-formed: numbers beyond a double or beyond 64 bits do not fail
// the message there, but do where a number is read, and in content kept until its tag is known.
TEST(IpcData, SkippedMembersNeedOnlyBeWellFormed) {
  // 400 nines are just under 1e400, beyond both the largest double, about 1.8e308, and a 64-bit
  // integer.
  const std::string huge_int(400, '9');
  const std::vector<std::pair<std::string, Data>> accepted = {
      {R"({"x":1e400,"t":"Close"})", D::Close{}},
      {R"({"t":"Close","x":-1E400})", D::Close{}},
      {R"({"x":)" + huge_int + R"(,"t":"Close","y":[-)" + huge_int + "]}", D::Close{}},
      {R"({"t":"SyncConfig","c":[{},{"zz":[1e400],"serial":5}]})", D::SyncConfig{{{Config{},
                                                                                   [] {
                                                                                     Config2 c;
                                                                                     // "serial" comes after the skipped "zz" member, so
                                                                                     // the 5 shows that reading went on at the right
                                                                                     // place once the oversized number was passed.
                                                                                     c.serial = 5;
                                                                                     return c;
                                                                                   }()}}}},
      // In a lenient record a number that fits no field is a wrong value like any other.
      {R"({"t":"SyncConfig","c":[{},{"nat_type":1e400,"serial":)" + huge_int + "}]}",
       D::SyncConfig{{{Config{}, Config2{}}}}},
      {R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/","x":1e999,"include_hidden":true}}})",
       D::FS{FS::ReadDir{.dir = "/", .include_hidden = true}}},
  };
  for (const auto& [text, expected] : accepted) {
    SCOPED_TRACE(text);
    const auto read = data_from_json(text);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == expected);
  }
  // The first three texts put the number where a field reads it. In the fourth the same "zz"
  // member that was skipped above now fails, because content ahead of its tag has to be parsed and
  // kept whole. The last two are malformed, one missing its closing brace and one with an exponent
  // that has no digits, and skipping does not excuse that.
  for (
      const std::string& text : {
          // The loop deduces a single element type from the braces, so the plain literals are
          // wrapped to match the text that is concatenated into a std::string.
          std::string(R"({"t":"NatType","c":1e400})"),
          R"({"t":"ControllingSessionCount","c":)" + huge_int + "}",
          std::string(
              R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"x":1e400,"y":0,"argb":0,"btns":0,"text":""}}]})"),
          std::string(R"({"c":[{},{"zz":[1e400]}],"t":"SyncConfig"})"),
          std::string(R"({"x":1e400,"t":"Close")"),
          std::string(R"({"x":1e,"t":"Close"})"),
      }) {
    EXPECT_FALSE(data_from_json(text).has_value()) << text;
  }
}

// Payloads that are not UTF-8, wherever the bad bytes stand: in the content, in a skipped member, in
// a key, outside any string.
TEST(IpcData, RejectsInvalidUtf8) {
  // The samples cover a byte that UTF-8 does not use, overlong encodings, an encoded surrogate,
  // code points above U+10FFFF, sequences cut short and a continuation byte on its own.
  const std::vector<std::string> bad_bytes = {
      "\xFF", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xC3", "\xE2\x82", "\x80",     "\xF0\x9F\x98",
  };
  for (const std::string& b : bad_bytes) {
    // Each sample is tried in five places: read content, a skipped value, an unknown key, after
    // the message and before it. A cut-off sequence is followed by a quote, a brace or the end of
    // the text, so the reader must not take the next character as part of it.
    const std::vector<std::string> texts = {
        R"({"t":"Theme","c":"a)" + b + R"("})",
        R"({"t":"Close","x":")" + b + R"("})",
        R"({"t":"Close",")" + b + R"(":1})",
        R"({"t":"Close"})" + b,
        b + R"({"t":"Close"})",
    };
    for (const std::string& text : texts)
      EXPECT_FALSE(data_from_json(text).has_value()) << testing::PrintToString(text);
  }
  // Valid text of every sequence length is kept as it is.
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  // The text has sequences of two, three and four bytes and ends with U+10FFFF, the highest code
  // point, so a check that is too strict at the upper limit would fail here.
  EXPECT_TRUE(data_from_json(R"({"t":"Theme","c":")" + text + R"("})") == Data(D::Theme{text}));
}

// Each integer kind at and just beyond its limits, and in the number forms that are not integers.
TEST(IpcData, IntegerBoundaries) {
  // Limits are held as text because the values just outside do not fit the field's type, and one
  // of them, 18446744073709551616, fits no 64-bit integer. The message under test is prefix,
  // number and suffix joined.
  struct Kind {
    std::string prefix, suffix;  // the message around the number
    std::string min, max, below, above;
  };
  const std::vector<Kind> kinds = {
      {R"({"t":"NatType","c":)", "}", "-2147483648", "2147483647", "-2147483649", "2147483648"},
      {R"({"t":"ClickTime","c":)", "}", "-9223372036854775808", "9223372036854775807", "-9223372036854775809",
       "9223372036854775808"},
      {R"({"t":"UserSid","c":)", "}", "0", "4294967295", "-1", "4294967296"},
      {R"({"t":"ControllingSessionCount","c":)", "}", "0", "18446744073709551615", "-1",
       "18446744073709551616"},
      {R"({"t":"Keyboard","c":{"t":"KeyDown","c":{"Raw":)", "}}}", "0", "65535", "-1", "65536"},
      {R"({"t":"RawMessage","c":[)", "]}", "0", "255", "-1", "256"},
  };
  for (const Kind& k : kinds) {
    for (const auto& n : {k.min, k.max})
      EXPECT_TRUE(data_from_json(k.prefix + n + k.suffix).has_value()) << n;
    // 1.0, 1e2 and 1E0 are whole numbers in value but are refused for their spelling: a fraction
    // or exponent makes the token a non-integer. Quoted numbers and booleans are not converted
    // either.
    for (const auto& n : {k.below, k.above, std::string("1.0"), std::string("1e2"), std::string("1E0"),
                          std::string("\"1\""), std::string("true")}) {
      EXPECT_FALSE(data_from_json(k.prefix + n + k.suffix).has_value()) << k.prefix << n;
    }
  }
  // Acceptance alone would not reveal a wrapped or clamped number, so the lowest values are also
  // compared after reading.
  EXPECT_TRUE(data_from_json(R"({"t":"NatType","c":-2147483648})") == Data(D::NatType{-2147483648}));
  // numeric_limits is used because C++ has no negative literals: 9223372036854775808 would have to
  // fit a signed 64-bit type before the minus applied, and it does not.
  EXPECT_TRUE(data_from_json(R"({"t":"ClickTime","c":-9223372036854775808})") ==
              Data(D::ClickTime{std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(data_to_json(D::ClickTime{std::numeric_limits<std::int64_t>::min()}),
            R"({"t":"ClickTime","c":-9223372036854775808})");
}

// The "data" member is left out of the JSON, so a round trip keeps the other four fields and gives
// back an empty block. Reading skips such a member as well, as a case in AcceptsOtherForms shows.
TEST(IpcData, FileBlockDataIsNeverWritten) {
  const Data block =
      D::FileBlockFromCM{.id = 1, .file_num = 2, .data = bytes({1, 2, 3}), .compressed = true, .conn_id = 3};
  const std::string json = data_to_json(block);
  EXPECT_EQ(json, R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  EXPECT_TRUE(data_from_json(json) ==
              Data(D::FileBlockFromCM{.id = 1, .file_num = 2, .data = {}, .compressed = true, .conn_id = 3}));
}

// JSON has no notation for infinity or NaN, so the writer puts null, which the reader refuses as a
// coordinate. A cursor read from "y":1e39 holds infinity, so writing it out again gives a message
// that cannot be read.
TEST(IpcData, NonFiniteCoordinateIsWrittenAsNullAndDoesNotReadBack) {
  const float inf = std::numeric_limits<float>::infinity();
  const Data x_inf = D::Whiteboard{{"w", CustomEvent::Cursor{Cursor{inf, 1, 0, 0, ""}}}};
  // NaN is unequal even to itself, so this case is checked through the written text and the
  // refusal, not by comparing values.
  const Data y_nan = D::Whiteboard{{"w", CustomEvent::Cursor{Cursor{1, std::nanf(""), 0, 0, ""}}}};
  EXPECT_EQ(
      data_to_json(x_inf),
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":1.0,"argb":0,"btns":0,"text":""}}]})");
  EXPECT_EQ(
      data_to_json(y_nan),
      R"({"t":"Whiteboard","c":["w",{"t":"Cursor","c":{"t":"Cursor","x":1.0,"y":null,"argb":0,"btns":0,"text":""}}]})");
  EXPECT_FALSE(data_from_json(data_to_json(x_inf)).has_value());
  EXPECT_FALSE(data_from_json(data_to_json(y_nan)).has_value());
}

TEST(IpcData, ReadsByteSpans) {
  const std::string text = R"({"t":"Close"})";
  // The vector holds the 13 characters with no terminating NUL, so the reader has to take the end
  // of the message from the span's size.
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  EXPECT_TRUE(data_from_json(std::span<const std::uint8_t>(payload)) == Data(D::Close{}));
}

// Arrays nesting `depth` levels around `inner`.
std::string nested(std::size_t depth, std::string_view inner = "") {
  // nested(3) gives [[[]]] and nested(2, "1") gives [[1]].
  std::string s(depth, '[');
  s += inner;
  s.append(depth, ']');
  return s;
}

// A skipped value may nest far deeper than content that is kept. At 100000 levels, a reader making
// one recursive call for each bracket could run out of stack, so these cases guard how skipping is
// done as well as its result.
TEST(IpcData, DeeplySkippedMemberDoesNotCountAndDoesNotOverflow) {
  // The deep member is tried both before and after "t", so skipping has to work whether or not the
  // tag is already known.
  EXPECT_TRUE(data_from_json(R"({"x":)" + nested(100000) + R"(,"t":"Close"})") == Data(D::Close{}));
  EXPECT_TRUE(data_from_json(R"({"t":"Close","x":)" + nested(100000) + "}") == Data(D::Close{}));
  // Inside a record read straight from the text, an unknown member is skipped however deep.
  EXPECT_TRUE(data_from_json(R"({"t":"SyncConfig","c":[{"x":)" + nested(100000) + R"(},{}]})") ==
              Data(D::SyncConfig{{{Config{}, Config2{}}}}));
  // Malformed deep nesting is still an error.
  EXPECT_FALSE(data_from_json(R"({"t":"Close","x":)" + nested(100000).substr(1) + "}").has_value());
}

// The deep member "x" is unknown here too, but the content comes before its tag and is copied
// before the reader can tell which members matter. Depth therefore counts in this order, while the
// same record after its tag has "x" skipped at 100000 levels.
TEST(IpcData, KeptContentIsLimitedTo127Levels) {
  // Levels: the message object 1, the content array 2, the record object 3, then the member's arrays.
  auto message = [](std::size_t arrays) {
    return R"({"c":[{"x":)" + nested(arrays) + R"(},{}],"t":"SyncConfig"})";
  };
  // With the three outer levels, 124 arrays reach exactly 127 and pass; 125 make 128 and fail.
  // Wrapping the record in one more level would lower both numbers by one.
  EXPECT_TRUE(data_from_json(message(124)).has_value());
  EXPECT_FALSE(data_from_json(message(125)).has_value());
  // Far past the limit the reader must still return a refusal, rather than use up the stack before
  // it notices the depth.
  EXPECT_FALSE(data_from_json(message(100000)).has_value());
}

}  // namespace
}  // namespace korvane::ipc
