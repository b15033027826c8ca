// The one message type of the local IPC channel and its JSON form: one Data value is the compact
// JSON text of one frame. Values can carry passwords and keys: never log a whole Data value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/fs_message.hpp"
#include "ipc/helper_message.hpp"
#include "ipc/input_message.hpp"
#include "ipc/message_types.hpp"
#include "privacy_mode_state.hpp"
#include "vmk_common/config/records.hpp"

namespace korvane::ipc {

enum class SwitchSidesUuidAction : std::uint8_t { Check, Consume };

struct DataVariants {
  struct Login {
    static constexpr std::string_view tag = "Login";
    std::int32_t id = 0;
    bool is_file_transfer = false;
    bool is_view_camera = false;
    bool is_terminal = false;
    std::string peer_id;
    std::string name;
    std::string avatar;
    bool authorized = false;
    std::string port_forward;
    bool keyboard = false;
    bool clipboard = false;
    bool audio = false;
    bool file = false;
    bool file_transfer_enabled = false;
    bool restart = false;
    bool recording = false;
    bool block_input = false;
    bool privacy_mode = false;
    bool from_switch = false;
    bool operator==(const Login&) const = default;
  };
  struct ChatMessage {
    static constexpr std::string_view tag = "ChatMessage";
    std::string text;
    bool operator==(const ChatMessage&) const = default;
  };
  struct SwitchPermission {
    static constexpr std::string_view tag = "SwitchPermission";
    std::string name;
    bool enabled = false;
    bool operator==(const SwitchPermission&) const = default;
  };
  KORVANE_IPC_VALUE(SystemInfo, std::optional<std::string>);
  KORVANE_IPC_VALUE(ClickTime, std::int64_t);
  KORVANE_IPC_VALUE(MouseMoveTime, std::int64_t);
  KORVANE_IPC_UNIT(Authorize);
  KORVANE_IPC_UNIT(Close);
  KORVANE_IPC_VALUE(UserSid, std::optional<std::uint32_t>);
  KORVANE_IPC_VALUE(OnlineStatus, std::optional<std::pair<std::int64_t, bool>>);
  // (name, value); an absent value asks for the named value.
  KORVANE_IPC_VALUE(Config, std::pair<std::string, std::optional<std::string>>);
  KORVANE_IPC_VALUE(Options, std::optional<std::map<std::string, std::string>>);
  KORVANE_IPC_VALUE(NatType, std::optional<std::int32_t>);
  KORVANE_IPC_VALUE(ConfirmedKey, std::optional<std::pair<Bytes, Bytes>>);
  KORVANE_IPC_VALUE(RawMessage, Bytes);
  KORVANE_IPC_VALUE(Socks, std::optional<vmk_common::config::Socks5Server>);
  KORVANE_IPC_VALUE(FS, ipc::FS);
  KORVANE_IPC_UNIT(Test);
  // Absent: a request for the receiver's configuration.
  KORVANE_IPC_VALUE(SyncConfig,
                    std::optional<std::pair<vmk_common::config::Config, vmk_common::config::Config2>>);
  KORVANE_IPC_VALUE(ClipboardFileEnabled, bool);
  KORVANE_IPC_VALUE(PrivacyModeState, std::tuple<std::int32_t, korvane::PrivacyModeState, std::string>);
  KORVANE_IPC_UNIT(TestRendezvousServer);
  KORVANE_IPC_UNIT(Deployed);
  KORVANE_IPC_VALUE(Keyboard, DataKeyboard);
  KORVANE_IPC_VALUE(KeyboardResponse, DataKeyboardResponse);
  KORVANE_IPC_VALUE(Mouse, DataMouse);
  KORVANE_IPC_VALUE(Control, DataControl);
  KORVANE_IPC_VALUE(Theme, std::string);
  KORVANE_IPC_VALUE(Language, std::string);
  KORVANE_IPC_UNIT(Empty);
  KORVANE_IPC_UNIT(Disconnected);
  KORVANE_IPC_VALUE(DataPortableService, ipc::DataPortableService);
  KORVANE_IPC_VALUE(SwitchSidesRequest, std::string);
  KORVANE_IPC_VALUE(SwitchSidesUuid,
                    std::tuple<std::string, std::string, SwitchSidesUuidAction, std::optional<bool>>);
  KORVANE_IPC_UNIT(SwitchSidesBack);
  KORVANE_IPC_VALUE(UrlLink, std::string);
  KORVANE_IPC_UNIT(VoiceCallIncoming);
  KORVANE_IPC_UNIT(StartVoiceCall);
  KORVANE_IPC_VALUE(VoiceCallResponse, bool);
  KORVANE_IPC_VALUE(CloseVoiceCall, std::string);
  KORVANE_IPC_VALUE(FileTransferLog, std::pair<std::string, std::string>);
  KORVANE_IPC_VALUE(CmErr, std::string);
  struct ReadJobInitResult {
    static constexpr std::string_view tag = "ReadJobInitResult";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    FileResult result;
    bool operator==(const ReadJobInitResult&) const = default;
  };
  // `data` never travels in the JSON form: a received block always has it empty.
  struct FileBlockFromCM {
    static constexpr std::string_view tag = "FileBlockFromCM";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileBlockFromCM&) const = default;
  };
  struct FileReadDone {
    static constexpr std::string_view tag = "FileReadDone";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadDone&) const = default;
  };
  struct FileReadError {
    static constexpr std::string_view tag = "FileReadError";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    std::int32_t conn_id = 0;
    bool operator==(const FileReadError&) const = default;
  };
  struct FileDigestFromCM {
    static constexpr std::string_view tag = "FileDigestFromCM";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t last_modified = 0;
    std::uint64_t file_size = 0;
    bool is_resume = false;
    std::int32_t conn_id = 0;
    bool operator==(const FileDigestFromCM&) const = default;
  };
  struct AllFilesResult {
    static constexpr std::string_view tag = "AllFilesResult";
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    std::string path;
    FileResult result;
    bool operator==(const AllFilesResult&) const = default;
  };
  KORVANE_IPC_UNIT(CheckHwcodec);
  KORVANE_IPC_VALUE(VideoConnCount, std::optional<std::uint64_t>);
  KORVANE_IPC_VALUE(WaylandScreencastRestoreToken, std::pair<std::string, std::string>);
  // The hardware-codec capability record as compact JSON text; absent: a request.
  KORVANE_IPC_VALUE(HwCodecConfig, std::optional<std::string>);
  KORVANE_IPC_VALUE(RemoveTrustedDevices, std::vector<Bytes>);
  KORVANE_IPC_UNIT(ClearTrustedDevices);
  KORVANE_IPC_VALUE(InstallOption, std::optional<std::pair<std::string, std::string>>);
  KORVANE_IPC_VALUE(ControllingSessionCount, std::uint64_t);
  // (proxy settings, "allow-websocket"); absent: a request.
  KORVANE_IPC_VALUE(SocksWs,
                    std::optional<std::pair<std::optional<vmk_common::config::Socks5Server>, std::string>>);
  KORVANE_IPC_VALUE(HasNoActiveConns, std::optional<bool>);
  KORVANE_IPC_VALUE(Whiteboard, std::pair<std::string, CustomEvent>);
  KORVANE_IPC_VALUE(ControlPermissionsRemoteModify, std::optional<bool>);
};

struct Data : DataVariants {
  // The index of a variant is its position here; logs name a message kind by it.
  using Variant =
      std::variant<Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime, Authorize,
                   Close, UserSid, OnlineStatus, Config, Options, NatType, ConfirmedKey, RawMessage, Socks,
                   FS, Test, SyncConfig, ClipboardFileEnabled, PrivacyModeState, TestRendezvousServer,
                   Deployed, Keyboard, KeyboardResponse, Mouse, Control, Theme, Language, Empty, Disconnected,
                   DataPortableService, SwitchSidesRequest, SwitchSidesUuid, SwitchSidesBack, UrlLink,
                   VoiceCallIncoming, StartVoiceCall, VoiceCallResponse, CloseVoiceCall, FileTransferLog,
                   CmErr, ReadJobInitResult, FileBlockFromCM, FileReadDone, FileReadError, FileDigestFromCM,
                   AllFilesResult, CheckHwcodec, VideoConnCount, WaylandScreencastRestoreToken, HwCodecConfig,
                   RemoveTrustedDevices, ClearTrustedDevices, InstallOption, ControllingSessionCount, SocksWs,
                   HasNoActiveConns, Whiteboard, ControlPermissionsRemoteModify>;
  KORVANE_IPC_UNION_MEMBERS(Data);
  // Defined in data.cpp: every user instantiating them for 60 alternatives is what makes this header
  // slow to compile.
  Data(const Data& other);
  Data(Data&& other) noexcept;
  Data& operator=(const Data& other);
  Data& operator=(Data&& other) noexcept;
  ~Data();

  std::size_t index() const { return value.index(); }
  // The variant's name on the wire.
  std::string_view kind_name() const;
};

static_assert(std::variant_size_v<Data::Variant> == 60);

// Compact JSON text of one message.
std::string data_to_json(const Data& data);

// The message in one frame's payload, or none when the payload is not UTF-8 or not a valid message.
// The cause of a rejection is deliberately not reported.
std::optional<Data> data_from_json(std::string_view payload);
std::optional<Data> data_from_json(std::span<const std::uint8_t> payload);

}  // namespace korvane::ipc
