/*
 * Builds a table that pairs Data messages with the exact JSON text expected for them. catalogue()
 * appends rows through add; for the nested message families, small lambdas take the inner value
 * and its inner JSON and wrap both in the outer message. The sample builders above it supply the
 * larger values, and their contents have to stay in step with the literals in the rows. Key order,
 * number format and the difference between null, an empty value and an absent key are all part of
 * the expected text.
 */
#include "ipc_data_catalogue.hpp"

#include <cstdint>
#include <limits>

namespace korvane::ipc::test_catalogue {
namespace {

using vmk_common::config::Config;
using vmk_common::config::Config2;
using vmk_common::config::Socks5Server;
using D = Data;

// The element type makes the compiler reject a constant outside 0 to 255, since braces do not
// allow narrowing.
Bytes bytes(std::initializer_list<std::uint8_t> b) {
  return Bytes(b);
}

// Sets only some of the fields, so that the row also shows the defaults: avatar and port_forward
// come out as empty strings, and clipboard, file and restart as false. No key is dropped for
// holding a default. The negative id shows that it is signed.
D::Login full_login() {
  D::Login l;
  l.id = -5;
  l.is_file_transfer = true;
  l.is_terminal = true;
  l.peer_id = "123456789";
  l.name = "ann";
  l.authorized = true;
  l.keyboard = true;
  l.audio = true;
  l.file_transfer_enabled = true;
  l.recording = true;
  l.privacy_mode = true;
  return l;
}

// The key sizes and fill values, 64 times 7 and 32 times 9, are repeated in key_pair_json(), so
// change both together.
Config sample_config() {
  Config c;
  c.id = "123456789";
  c.enc_id = "00enc";
  c.password = "00pw";
  c.salt = "salt";
  std::vector<std::uint8_t> sk(64, 7);
  c.key_pair.secret_key = vmk_common::SecretBytes(sk);
  c.key_pair.public_key = std::vector<std::uint8_t>(32, 9);
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs.example", true}, {"rs2", false}};
  return c;
}

// Writes the pair as two arrays of numbers, the secret key first: [[7,7,...],[9,9,...]]. The index
// is 0 for the first element, which therefore gets no comma in front.
std::string key_pair_json() {
  std::string s = "[[";
  for (int i = 0; i < 64; ++i)
    s += i ? ",7" : "7";
  s += "],[";
  for (int i = 0; i < 32; ++i)
    s += i ? ",9" : "9";
  return s + "]]";
}

// Fills every key that the default Config2 row shows as empty, zero or null, so the two SyncConfig
// rows cover both ends.
Config2 sample_config2() {
  Config2 c;
  c.rendezvous_server = "127.0.0.1:21116";
  c.nat_type = 1;
  c.serial = 3;
  c.unlock_pin = "00pin";
  c.trusted_devices = "00devices";
  c.socks = Socks5Server{"http://127.0.0.1:8080", "user", "pass"};
  c.options = {{"allow-websocket", "Y"}, {"custom-rendezvous-server", "127.0.0.1"}};
  return c;
}

}  // namespace

// Returns a fresh table on each call, with the rows in the order in which they are added below.
std::vector<Row> catalogue() {
  std::vector<Row> rows;
  auto add = [&](Data v, std::string json) { rows.push_back({std::move(v), std::move(json)}); };

  add(full_login(),
      R"({"t":"Login","c":{"id":-5,"is_file_transfer":true,"is_view_camera":false,"is_terminal":true,)"
      R"("peer_id":"123456789","name":"ann","avatar":"","authorized":true,"port_forward":"","keyboard":true,)"
      R"("clipboard":false,"audio":true,"file":false,"file_transfer_enabled":true,"restart":false,)"
      R"("recording":true,"block_input":false,"privacy_mode":true,"from_switch":false}})");
  add(D::ChatMessage{.text = "abc"}, R"({"t":"ChatMessage","c":{"text":"abc"}})");
  add(D::SwitchPermission{.name = "clipboard", .enabled = true},
      R"({"t":"SwitchPermission","c":{"name":"clipboard","enabled":true}})");
  add(D::SystemInfo{"macOS 14"}, R"({"t":"SystemInfo","c":"macOS 14"})");
  // An empty optional still writes its content key, as null. A message without any payload, such
  // as Authorize below, has no content key at all.
  add(D::SystemInfo{}, R"({"t":"SystemInfo","c":null})");
  add(D::ClickTime{-1}, R"({"t":"ClickTime","c":-1})");
  // Needs more than 32 bits, so a narrower integer on the way would change the digits.
  add(D::MouseMoveTime{1700000000123}, R"({"t":"MouseMoveTime","c":1700000000123})");
  add(D::Authorize{}, R"({"t":"Authorize"})");
  add(D::Close{}, R"({"t":"Close"})");
  add(D::UserSid{501}, R"({"t":"UserSid","c":501})");
  add(D::UserSid{}, R"({"t":"UserSid","c":null})");
  // The braces open the message, the optional and the pair in turn. The pair becomes a plain array
  // without field names, and the row below leaves the optional empty, which gives null.
  add(D::OnlineStatus{{{7, true}}}, R"({"t":"OnlineStatus","c":[7,true]})");
  add(D::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})");
  add(D::Config{{"id", std::nullopt}}, R"({"t":"Config","c":["id",null]})");
  add(D::Config{{"temporary-password", "x"}}, R"({"t":"Config","c":["temporary-password","x"]})");
  add(D::Options{{{{"a", "1"}, {"b", "Y"}}}}, R"({"t":"Options","c":{"a":"1","b":"Y"}})");
  add(D::Options{}, R"({"t":"Options","c":null})");
  add(D::NatType{2}, R"({"t":"NatType","c":2})");
  add(D::NatType{}, R"({"t":"NatType","c":null})");
  // Byte strings are written as arrays of decimal numbers, not as text. Here an optional holds a
  // pair of them, hence the nested arrays.
  add(D::ConfirmedKey{{{bytes({1, 2}), bytes({3})}}}, R"({"t":"ConfirmedKey","c":[[1,2],[3]]})");
  add(D::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})");
  add(D::RawMessage{bytes({0, 255})}, R"({"t":"RawMessage","c":[0,255]})");
  // Empty bytes give an empty array, not null, because this payload is not optional.
  add(D::RawMessage{}, R"({"t":"RawMessage","c":[]})");
  add(D::Socks{Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}},
      R"({"t":"Socks","c":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p"}})");
  add(D::Socks{}, R"({"t":"Socks","c":null})");

  // FS, one row per variant.
  auto fs = [&](FS v, const std::string& c) { add(D::FS{std::move(v)}, R"({"t":"FS","c":)" + c + "}"); };
  // The inner JSON goes into the content of an FS message, so this row expects
  // {"t":"FS","c":{"t":"ReadEmptyDirs",...}}, with one tag for each level.
  fs(FS::ReadEmptyDirs{.dir = "/tmp", .include_hidden = true},
     R"({"t":"ReadEmptyDirs","c":{"dir":"/tmp","include_hidden":true}})");
  fs(FS::ReadDir{.dir = "/", .include_hidden = false},
     R"({"t":"ReadDir","c":{"dir":"/","include_hidden":false}})");
  fs(FS::RemoveDir{.path = "/a", .id = -1, .recursive = true},
     R"({"t":"RemoveDir","c":{"path":"/a","id":-1,"recursive":true}})");
  fs(FS::RemoveFile{.path = "/a/b", .id = 2, .file_num = 3},
     R"({"t":"RemoveFile","c":{"path":"/a/b","id":2,"file_num":3}})");
  fs(FS::CreateDir{.path = "/n", .id = 4}, R"({"t":"CreateDir","c":{"path":"/n","id":4}})");
  // The second file size is the largest unsigned 64-bit value. It has to keep all its digits,
  // which a detour through a double would lose. The total of 28 is not the sum of the two sizes:
  // it is written as given, not calculated.
  fs(FS::NewWrite{.path = "/w",
                  .id = 5,
                  .file_num = 0,
                  .files = {{"a.txt", 10}, {"b", 18446744073709551615u}},
                  .overwrite_detection = true,
                  .total_size = 28,
                  .conn_id = 9},
     R"({"t":"NewWrite","c":{"path":"/w","id":5,"file_num":0,"files":[["a.txt",10],["b",18446744073709551615]],)"
     R"("overwrite_detection":true,"total_size":28,"conn_id":9}})");
  // Fields left out of the initialiser show their defaults, and an empty file list is an empty
  // array.
  fs(FS::NewWrite{.path = "/w", .files = {}},
     R"({"t":"NewWrite","c":{"path":"/w","id":0,"file_num":0,"files":[],)"
     R"("overwrite_detection":false,"total_size":0,"conn_id":0}})");
  fs(FS::CancelWrite{.id = 6}, R"({"t":"CancelWrite","c":{"id":6}})");
  fs(FS::WriteBlock{.id = 1, .file_num = 2, .data = bytes({104, 105}), .compressed = true},
     R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[104,105],"compressed":true}})");
  fs(FS::WriteDone{.id = 1, .file_num = 2}, R"({"t":"WriteDone","c":{"id":1,"file_num":2}})");
  fs(FS::WriteError{.id = 1, .file_num = 2, .err = "disk full"},
     R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"disk full"}})");
  // The largest unsigned 32-bit value; treated as signed it would come out as -1.
  fs(FS::WriteOffset{.id = 1, .file_num = 2, .offset_blk = 4294967295u},
     R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})");
  // Each number differs and the two flags are opposite, so a mix-up between fields would show in
  // the text.
  fs(FS::CheckDigest{.id = 1,
                     .file_num = 2,
                     .file_size = 3,
                     .last_modified = 4,
                     .is_upload = true,
                     .is_resume = false},
     R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}})");
  // The bytes are the whole payload, so the array stands directly as the content, without an
  // object or field name.
  fs(FS::SendConfirm{bytes({8, 1})}, R"({"t":"SendConfirm","c":[8,1]})");
  fs(FS::Rename{.id = 1, .path = "/a", .new_name = "b"},
     R"({"t":"Rename","c":{"id":1,"path":"/a","new_name":"b"}})");
  fs(FS::ReadFile{.path = "/r",
                  .id = 1,
                  .file_num = 2,
                  .include_hidden = true,
                  .conn_id = 3,
                  .overwrite_detection = true},
     R"({"t":"ReadFile","c":{"path":"/r","id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
     R"("overwrite_detection":true}})");
  fs(FS::CancelRead{.id = 1, .conn_id = 2}, R"({"t":"CancelRead","c":{"id":1,"conn_id":2}})");
  fs(FS::SendConfirmForRead{.id = 1, .file_num = 2, .skip = true, .offset_blk = 3, .conn_id = 4},
     R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":3,"conn_id":4}})");
  fs(FS::ReadAllFiles{.path = "/p", .id = 1, .include_hidden = false, .conn_id = 2},
     R"({"t":"ReadAllFiles","c":{"path":"/p","id":1,"include_hidden":false,"conn_id":2}})");

  add(D::Test{}, R"({"t":"Test"})");
  // The default Config has no id key in its JSON, while the filled one in the next row starts with
  // it. The other empty fields stay: two empty key arrays, null for socks and an empty object for
  // options.
  add(D::SyncConfig{{{Config{}, Config2{}}}},
      R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,)"
      R"("keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"",)"
      R"("socks":null,"options":{}}]})");
  add(D::SyncConfig{{{sample_config(), sample_config2()}}},
      R"({"t":"SyncConfig","c":[{"id":"123456789","enc_id":"00enc","password":"00pw","salt":"salt","key_pair":)" +
          key_pair_json() +
          R"(,"key_confirmed":true,"keys_confirmed":{"rs.example":true,"rs2":false}},{"rendezvous_server":)"
          R"("127.0.0.1:21116","nat_type":1,"serial":3,"unlock_pin":"00pin","trusted_devices":"00devices",)"
          R"("socks":{"proxy":"http://127.0.0.1:8080","username":"user","password":"pass"},"options":)"
          R"({"allow-websocket":"Y","custom-rendezvous-server":"127.0.0.1"}}]})");
  add(D::SyncConfig{}, R"({"t":"SyncConfig","c":null})");
  add(D::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})");
  // Inside this array the state is an object with its own tag, not a bare name. The ids in these
  // rows include -1 and the largest signed 32-bit value.
  add(D::PrivacyModeState{{-1, PrivacyModeState::OffByPeer, "abc"}},
      R"({"t":"PrivacyModeState","c":[-1,{"t":"OffByPeer"},"abc"]})");
  add(D::PrivacyModeState{{0, PrivacyModeState::OffSucceeded, ""}},
      R"({"t":"PrivacyModeState","c":[0,{"t":"OffSucceeded"},""]})");
  add(D::PrivacyModeState{{2147483647, PrivacyModeState::OffUnknown, "x"}},
      R"({"t":"PrivacyModeState","c":[2147483647,{"t":"OffUnknown"},"x"]})");
  add(D::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})");
  add(D::Deployed{}, R"({"t":"Deployed"})");

  // Adds the Keyboard level around a key event. Sequence below thus expects
  // {"t":"Keyboard","c":{"t":"Sequence","c":"abc"}}.
  auto kb = [&](DataKeyboard v, const std::string& c) {
    add(D::Keyboard{std::move(v)}, R"({"t":"Keyboard","c":)" + c + "}");
  };
  kb(DataKeyboard::Sequence{"abc"}, R"({"t":"Sequence","c":"abc"})");
  // A fixed key is just its name as a string. Layout and Raw keys carry a value, so they become an
  // object with a single key, as in the rows below.
  kb(DataKeyboard::KeyDown{FixedKey::Shift}, R"({"t":"KeyDown","c":"Shift"})");
  kb(DataKeyboard::KeyClick{InputKey::Layout{U'a'}}, R"({"t":"KeyClick","c":{"Layout":"a"}})");
  // U+00E9 is expected as its two UTF-8 bytes, C3 A9, not as a JSON escape. The literal is an
  // ordinary one because a raw string would keep the backslash sequences as text.
  kb(DataKeyboard::KeyClick{InputKey::Layout{U'\u00e9'}},
     "{\"t\":\"KeyClick\",\"c\":{\"Layout\":\"\xC3\xA9\"}}");
  kb(DataKeyboard::KeyUp{InputKey::Raw{36}}, R"({"t":"KeyUp","c":{"Raw":36}})");
  kb(DataKeyboard::KeyUp{InputKey::Raw{65535}}, R"({"t":"KeyUp","c":{"Raw":65535}})");
  kb(DataKeyboard::GetKeyState{FixedKey::CapsLock}, R"({"t":"GetKeyState","c":"CapsLock"})");
  // Every fixed key by its name, in index order.
  for (std::size_t i = 0; i < fixed_key_count; ++i) {
    kb(DataKeyboard::KeyDown{static_cast<FixedKey>(i)},
       R"({"t":"KeyDown","c":")" + std::string(input_key_names[i]) + R"("})");
  }
  add(D::KeyboardResponse{DataKeyboardResponse::GetKeyState{true}},
      R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})");

  auto mouse = [&](DataMouse v, const std::string& c) {
    add(D::Mouse{std::move(v)}, R"({"t":"Mouse","c":)" + c + "}");
  };
  mouse(DataMouse::MoveTo{{100, 200}}, R"({"t":"MoveTo","c":[100,200]})");
  mouse(DataMouse::MoveRelative{{-5, 0}}, R"({"t":"MoveRelative","c":[-5,0]})");
  mouse(DataMouse::Up{InputMouseButton::Middle}, R"({"t":"Up","c":"Middle"})");
  mouse(DataMouse::Click{InputMouseButton::Right}, R"({"t":"Click","c":"Right"})");
  mouse(DataMouse::ScrollX{2}, R"({"t":"ScrollX","c":2})");
  mouse(DataMouse::ScrollY{-3}, R"({"t":"ScrollY","c":-3})");
  mouse(DataMouse::Refresh{}, R"({"t":"Refresh"})");
  // The same pairing for mouse buttons, with the length of the name table as the limit: a button
  // without a name there gets no row.
  for (std::size_t i = 0; i < input_mouse_button_names.size(); ++i) {
    mouse(DataMouse::Down{static_cast<InputMouseButton>(i)},
          R"({"t":"Down","c":")" + std::string(input_mouse_button_names[i]) + R"("})");
  }
  add(D::Control{DataControl::Resolution{.minx = 0, .maxx = 799, .miny = 0, .maxy = 599}},
      R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":799,"miny":0,"maxy":599}}})");
  add(D::Theme{"dark"}, R"({"t":"Theme","c":"dark"})");
  add(D::Language{"en"}, R"({"t":"Language","c":"en"})");
  add(D::Empty{}, R"({"t":"Empty"})");
  add(D::Disconnected{}, R"({"t":"Disconnected"})");

  auto ps = [&](DataPortableService v, const std::string& c) {
    add(D::DataPortableService{std::move(v)}, R"({"t":"DataPortableService","c":)" + c + "}");
  };
  ps(DataPortableService::Ping{}, R"({"t":"Ping"})");
  ps(DataPortableService::Pong{}, R"({"t":"Pong"})");
  ps(DataPortableService::AuthToken{"tok"}, R"({"t":"AuthToken","c":"tok"})");
  ps(DataPortableService::AuthResult{true}, R"({"t":"AuthResult","c":true})");
  // The null here belongs to the inner message; the outer one still has an object as its content.
  ps(DataPortableService::ConnCount{}, R"({"t":"ConnCount","c":null})");
  ps(DataPortableService::ConnCount{3}, R"({"t":"ConnCount","c":3})");
  ps(DataPortableService::Mouse{{bytes({1, 2, 3}), -7, "abc", 4294967295u, true, false}},
     R"({"t":"Mouse","c":[[1,2,3],-7,"abc",4294967295,true,false]})");
  ps(DataPortableService::Pointer{{Bytes{}, 0}}, R"({"t":"Pointer","c":[[],0]})");
  ps(DataPortableService::Key{bytes({65, 0})}, R"({"t":"Key","c":[65,0]})");
  ps(DataPortableService::RequestStart{}, R"({"t":"RequestStart"})");
  ps(DataPortableService::WillClose{}, R"({"t":"WillClose"})");
  ps(DataPortableService::CmShowElevation{false}, R"({"t":"CmShowElevation","c":false})");

  add(D::SwitchSidesRequest{"abc"}, R"({"t":"SwitchSidesRequest","c":"abc"})");
  // The action is a bare string, unlike the tagged state in PrivacyModeState. The last element
  // stays in the array as null when it is not set, so the array keeps its four entries.
  add(D::SwitchSidesUuid{{"a", "b", SwitchSidesUuidAction::Check, std::nullopt}},
      R"({"t":"SwitchSidesUuid","c":["a","b","Check",null]})");
  add(D::SwitchSidesUuid{{"a", "b", SwitchSidesUuidAction::Consume, true}},
      R"({"t":"SwitchSidesUuid","c":["a","b","Consume",true]})");
  add(D::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})");
  add(D::UrlLink{"korvane://x"}, R"({"t":"UrlLink","c":"korvane://x"})");
  add(D::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})");
  add(D::StartVoiceCall{}, R"({"t":"StartVoiceCall"})");
  add(D::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})");
  add(D::CloseVoiceCall{"bye"}, R"({"t":"CloseVoiceCall","c":"bye"})");
  add(D::FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})");
  add(D::CmErr{"e"}, R"({"t":"CmErr","c":"e"})");
  add(
      D::ReadJobInitResult{
          .id = 1, .file_num = 2, .include_hidden = true, .conn_id = 3, .result = bytes({1, 2})},
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[1,2]}}})");
  // An empty success and an empty error have to remain distinct, so the result is wrapped in Ok or
  // Err even when there is nothing inside.
  add(D::ReadJobInitResult{.result = Bytes{}},
      R"({"t":"ReadJobInitResult","c":{"id":0,"file_num":0,"include_hidden":false,"conn_id":0,"result":{"Ok":[]}}})");
  add(D::ReadJobInitResult{.result = std::unexpected(std::string())},
      R"({"t":"ReadJobInitResult","c":{"id":0,"file_num":0,"include_hidden":false,"conn_id":0,"result":{"Err":""}}})");
  // The data field is left empty here, and the expected JSON has no key for it.
  add(D::FileBlockFromCM{.id = 1, .file_num = 2, .data = {}, .compressed = true, .conn_id = 3},
      R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  add(D::FileReadDone{.id = 7, .file_num = 0, .conn_id = 3},
      R"({"t":"FileReadDone","c":{"id":7,"file_num":0,"conn_id":3}})");
  add(D::FileReadError{.id = 1, .file_num = 2, .err = "denied", .conn_id = 3},
      R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"denied","conn_id":3}})");
  // The modification time comes before the file size here, the reverse of CheckDigest, and the
  // expected text depends on that order.
  add(D::FileDigestFromCM{.id = 1,
                          .file_num = 2,
                          .last_modified = 1700000000,
                          .file_size = 18446744073709551615u,
                          .is_resume = true,
                          .conn_id = 3},
      R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":1700000000,)"
      R"("file_size":18446744073709551615,"is_resume":true,"conn_id":3}})");
  add(D::AllFilesResult{.id = 1, .conn_id = 2, .path = "/tmp", .result = std::unexpected(std::string("abc"))},
      R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/tmp","result":{"Err":"abc"}}})");
  add(D::CheckHwcodec{}, R"({"t":"CheckHwcodec"})");
  add(D::VideoConnCount{3}, R"({"t":"VideoConnCount","c":3})");
  add(D::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})");
  add(D::WaylandScreencastRestoreToken{{"a", "b"}}, R"({"t":"WaylandScreencastRestoreToken","c":["a","b"]})");
  // The configuration travels as a string that happens to contain JSON, so its quotes are escaped
  // instead of the object being nested.
  add(D::HwCodecConfig{R"({"signature":1})"}, R"({"t":"HwCodecConfig","c":"{\"signature\":1}"})");
  add(D::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})");
  add(D::RemoveTrustedDevices{{bytes({97, 98}), Bytes{}}},
      R"({"t":"RemoveTrustedDevices","c":[[97,98],[]]})");
  add(D::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})");
  add(D::InstallOption{{{"a", "b"}}}, R"({"t":"InstallOption","c":["a","b"]})");
  add(D::InstallOption{}, R"({"t":"InstallOption","c":null})");
  add(D::ControllingSessionCount{18446744073709551615u},
      R"({"t":"ControllingSessionCount","c":18446744073709551615})");
  // Two optionals are nested: here only the proxy is missing, which gives [null,"Y"]. When the
  // whole pair is missing, the content itself is null, as two rows further down.
  add(D::SocksWs{{{std::nullopt, "Y"}}}, R"({"t":"SocksWs","c":[null,"Y"]})");
  add(D::SocksWs{{{Socks5Server{"p", "u", "w"}, "N"}}},
      R"({"t":"SocksWs","c":[{"proxy":"p","username":"u","password":"w"},"N"]})");
  add(D::SocksWs{}, R"({"t":"SocksWs","c":null})");
  add(D::HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})");
  add(D::HasNoActiveConns{}, R"({"t":"HasNoActiveConns","c":null})");
  // The Cursor tag appears twice: once for the event, and once inside the content, where it sits
  // next to the coordinates. Both coordinates are exact as floats, so the digits are predictable,
  // and -2 keeps its fraction as -2.0. The argb value is above the signed 32-bit range.
  add(D::Whiteboard{{"abc", CustomEvent::Cursor{Cursor{1.5f, -2.0f, 4278190080u, 1, "abc"}}}},
      R"({"t":"Whiteboard","c":["abc",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":-2.0,"argb":4278190080,)"
      R"("btns":1,"text":"abc"}}]})");
  add(D::Whiteboard{{"w", CustomEvent::Clear{}}}, R"({"t":"Whiteboard","c":["w",{"t":"Clear"}]})");
  add(D::Whiteboard{{"w", CustomEvent::Exit{}}}, R"({"t":"Whiteboard","c":["w",{"t":"Exit"}]})");
  // False and not set are different answers: the first is written as false, the second as null.
  add(D::ControlPermissionsRemoteModify{false}, R"({"t":"ControlPermissionsRemoteModify","c":false})");
  add(D::ControlPermissionsRemoteModify{}, R"({"t":"ControlPermissionsRemoteModify","c":null})");
  return rows;
}

}  // namespace korvane::ipc::test_catalogue
