/*
 * Maps the alternatives of FS to JSON and exposes the result as one write and one read function.
 * Each table built by the macro ties wire names to the members of one struct, and TaggedCodec<FS>
 * uses the tables to handle whichever alternative is held. The two functions at the end must
 * follow the tables, because a specialization has to be declared before its first use. SendConfirm
 * has no table, as it wraps a single value and has no named members.
 */
#include "ipc/fs_message.hpp"

#include "ipc/json_codec.hpp"

namespace korvane::ipc {
namespace detail {

// Expands to one specialization of fields_of, so it has to be used inside namespace detail. The
// variadic part lets the field list keep its commas, and the semicolon comes from the place of
// use. KORVANE_FS_FIELDS(CancelWrite, ...) defines fields_of<FS::CancelWrite>.
#define KORVANE_FS_FIELDS(Variant, ...)                       \
  template <>                                                 \
  inline constexpr auto fields_of<FS::Variant> = std::tuple { \
    __VA_ARGS__                                               \
  }

KORVANE_FS_FIELDS(ReadEmptyDirs, field("dir", &FS::ReadEmptyDirs::dir),
                  field("include_hidden", &FS::ReadEmptyDirs::include_hidden));
KORVANE_FS_FIELDS(ReadDir, field("dir", &FS::ReadDir::dir),
                  field("include_hidden", &FS::ReadDir::include_hidden));
KORVANE_FS_FIELDS(RemoveDir, field("path", &FS::RemoveDir::path), field("id", &FS::RemoveDir::id),
                  field("recursive", &FS::RemoveDir::recursive));
KORVANE_FS_FIELDS(RemoveFile, field("path", &FS::RemoveFile::path), field("id", &FS::RemoveFile::id),
                  field("file_num", &FS::RemoveFile::file_num));
KORVANE_FS_FIELDS(CreateDir, field("path", &FS::CreateDir::path), field("id", &FS::CreateDir::id));
// files needs no form of its own here: its vector of pairs goes through the default handling, like
// the plain fields around it.
KORVANE_FS_FIELDS(NewWrite, field("path", &FS::NewWrite::path), field("id", &FS::NewWrite::id),
                  field("file_num", &FS::NewWrite::file_num), field("files", &FS::NewWrite::files),
                  field("overwrite_detection", &FS::NewWrite::overwrite_detection),
                  field("total_size", &FS::NewWrite::total_size), field("conn_id", &FS::NewWrite::conn_id));
KORVANE_FS_FIELDS(CancelWrite, field("id", &FS::CancelWrite::id));
// data is the one field in these tables with an explicit form, BufferForm. Unlike the data of
// Data::FileBlockFromCM, it is listed and so is part of the JSON.
KORVANE_FS_FIELDS(WriteBlock, field("id", &FS::WriteBlock::id), field("file_num", &FS::WriteBlock::file_num),
                  field<BufferForm>("data", &FS::WriteBlock::data),
                  field("compressed", &FS::WriteBlock::compressed));
KORVANE_FS_FIELDS(WriteDone, field("id", &FS::WriteDone::id), field("file_num", &FS::WriteDone::file_num));
KORVANE_FS_FIELDS(WriteError, field("id", &FS::WriteError::id), field("file_num", &FS::WriteError::file_num),
                  field("err", &FS::WriteError::err));
KORVANE_FS_FIELDS(WriteOffset, field("id", &FS::WriteOffset::id),
                  field("file_num", &FS::WriteOffset::file_num),
                  field("offset_blk", &FS::WriteOffset::offset_blk));
// file_size and last_modified are both 64-bit unsigned, and the two flags are both bool. The
// compiler cannot notice a name paired with the wrong one of them.
KORVANE_FS_FIELDS(CheckDigest, field("id", &FS::CheckDigest::id),
                  field("file_num", &FS::CheckDigest::file_num),
                  field("file_size", &FS::CheckDigest::file_size),
                  field("last_modified", &FS::CheckDigest::last_modified),
                  field("is_upload", &FS::CheckDigest::is_upload),
                  field("is_resume", &FS::CheckDigest::is_resume));
KORVANE_FS_FIELDS(Rename, field("id", &FS::Rename::id), field("path", &FS::Rename::path),
                  field("new_name", &FS::Rename::new_name));
KORVANE_FS_FIELDS(ReadFile, field("path", &FS::ReadFile::path), field("id", &FS::ReadFile::id),
                  field("file_num", &FS::ReadFile::file_num),
                  field("include_hidden", &FS::ReadFile::include_hidden),
                  field("conn_id", &FS::ReadFile::conn_id),
                  field("overwrite_detection", &FS::ReadFile::overwrite_detection));
KORVANE_FS_FIELDS(CancelRead, field("id", &FS::CancelRead::id), field("conn_id", &FS::CancelRead::conn_id));
// skip and offset_blk are both ordinary fields; the table does not treat them as alternatives, so
// a choice between them is up to the receiver.
KORVANE_FS_FIELDS(SendConfirmForRead, field("id", &FS::SendConfirmForRead::id),
                  field("file_num", &FS::SendConfirmForRead::file_num),
                  field("skip", &FS::SendConfirmForRead::skip),
                  field("offset_blk", &FS::SendConfirmForRead::offset_blk),
                  field("conn_id", &FS::SendConfirmForRead::conn_id));
KORVANE_FS_FIELDS(ReadAllFiles, field("path", &FS::ReadAllFiles::path), field("id", &FS::ReadAllFiles::id),
                  field("include_hidden", &FS::ReadAllFiles::include_hidden),
                  field("conn_id", &FS::ReadAllFiles::conn_id));

#undef KORVANE_FS_FIELDS

}  // namespace detail

// Gives other code a way to write an FS without needing the tables, which are defined in this
// source file.
void fs_to_json(vmk_common::json::Writer& w, const FS& value) {
  detail::TaggedCodec<FS>::write(w, value);
}

// The caller's cursor and context are passed on, so an FS nested in a larger message is read in
// place. On false, out may be partly filled and must not be used.
bool fs_from_json(vmk_common::json::Cursor& c, ReadContext ctx, FS& out) {
  return detail::TaggedCodec<FS>::read(c, ctx, out);
}

}  // namespace korvane::ipc
