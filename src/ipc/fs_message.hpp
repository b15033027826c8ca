// File-system requests carried by Data::FS.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/message_types.hpp"

namespace korvane::ipc {

// The alternatives sit in a base struct so that they are complete types by the time FS names them
// in its std::variant. Inheritance makes them reachable as FS::ReadDir and so on. The tags are
// static and take no room in an object.
struct FSVariants {
  struct ReadEmptyDirs {
    static constexpr std::string_view tag = "ReadEmptyDirs";
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadEmptyDirs&) const = default;
  };
  struct ReadDir {
    static constexpr std::string_view tag = "ReadDir";
    std::string dir;
    bool include_hidden = false;
    bool operator==(const ReadDir&) const = default;
  };
  // recursive starts as false, so a default-built request does not ask for the contents to go too.
  struct RemoveDir {
    static constexpr std::string_view tag = "RemoveDir";
    std::string path;
    std::int32_t id = 0;
    bool recursive = false;
    bool operator==(const RemoveDir&) const = default;
  };
  struct RemoveFile {
    static constexpr std::string_view tag = "RemoveFile";
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const RemoveFile&) const = default;
  };
  struct CreateDir {
    static constexpr std::string_view tag = "CreateDir";
    std::string path;
    std::int32_t id = 0;
    bool operator==(const CreateDir&) const = default;
  };
  // total_size travels beside the sizes in files, and nothing here ties the two. Two files of 10
  // and 20 bytes go with a total of 30 only if the sender fills it in that way.
  struct NewWrite {
    static constexpr std::string_view tag = "NewWrite";
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // (name, size)
    bool overwrite_detection = false;
    std::uint64_t total_size = 0;
    std::int32_t conn_id = 0;
    bool operator==(const NewWrite&) const = default;
  };
  struct CancelWrite {
    static constexpr std::string_view tag = "CancelWrite";
    std::int32_t id = 0;
    bool operator==(const CancelWrite&) const = default;
  };
  // The struct does not compress or expand anything: compressed only describes data, so whoever
  // replaces the bytes must set the flag to match.
  struct WriteBlock {
    static constexpr std::string_view tag = "WriteBlock";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    bool operator==(const WriteBlock&) const = default;
  };
  struct WriteDone {
    static constexpr std::string_view tag = "WriteDone";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool operator==(const WriteDone&) const = default;
  };
  // Has the same id and file_num as WriteDone plus a text, so the receiver tells the two outcomes
  // apart by the alternative held and not by an empty err.
  struct WriteError {
    static constexpr std::string_view tag = "WriteError";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::string err;
    bool operator==(const WriteError&) const = default;
  };
  struct WriteOffset {
    static constexpr std::string_view tag = "WriteOffset";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    // Only 32 bits wide, unlike the 64-bit file sizes in this union: a value above 4294967295 does
    // not fit.
    std::uint32_t offset_blk = 0;
    bool operator==(const WriteOffset&) const = default;
  };
  // Close to Data::FileDigestFromCM, but with is_upload and without a conn_id, so the two cannot
  // be copied member by member.
  struct CheckDigest {
    static constexpr std::string_view tag = "CheckDigest";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t file_size = 0;
    std::uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    bool operator==(const CheckDigest&) const = default;
  };
  // Carries its content as plain bytes, without named members. Their meaning is not checked when
  // the message itself is decoded.
  KORVANE_IPC_VALUE(SendConfirm, Bytes);
  struct Rename {
    static constexpr std::string_view tag = "Rename";
    std::int32_t id = 0;
    std::string path;
    std::string new_name;
    bool operator==(const Rename&) const = default;
  };
  struct ReadFile {
    static constexpr std::string_view tag = "ReadFile";
    std::string path;
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool overwrite_detection = false;
    bool operator==(const ReadFile&) const = default;
  };
  // Names a connection as well as an id, where CancelWrite has the id alone.
  struct CancelRead {
    static constexpr std::string_view tag = "CancelRead";
    std::int32_t id = 0;
    std::int32_t conn_id = 0;
    bool operator==(const CancelRead&) const = default;
  };
  // Spells its answer out in named fields, where SendConfirm holds bytes. A default-built one has
  // skip false and offset_blk 0.
  struct SendConfirmForRead {
    static constexpr std::string_view tag = "SendConfirmForRead";
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    bool skip = false;
    std::uint32_t offset_blk = 0;
    std::int32_t conn_id = 0;
    bool operator==(const SendConfirmForRead&) const = default;
  };
  // The id, conn_id and path have counterparts in Data::AllFilesResult, which lets a result be
  // matched to its request.
  struct ReadAllFiles {
    static constexpr std::string_view tag = "ReadAllFiles";
    std::string path;
    std::int32_t id = 0;
    bool include_hidden = false;
    std::int32_t conn_id = 0;
    bool operator==(const ReadAllFiles&) const = default;
  };
};

// The order of this list sets the index of each alternative. A new struct in the base becomes part
// of FS only when it is added here, and one with named members also needs a field table in
// fs_message.cpp.
struct FS : FSVariants {
  using Variant = std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite,
                               CancelWrite, WriteBlock, WriteDone, WriteError, WriteOffset, CheckDigest,
                               SendConfirm, Rename, ReadFile, CancelRead, SendConfirmForRead, ReadAllFiles>;
  KORVANE_IPC_UNION_MEMBERS(FS);
};

// Writes the value as the content of Data::FS.
void fs_to_json(vmk_common::json::Writer& w, const FS& value);
// False when the JSON is not an FS value.
bool fs_from_json(vmk_common::json::Cursor& c, ReadContext ctx, FS& out);

}  // namespace korvane::ipc
