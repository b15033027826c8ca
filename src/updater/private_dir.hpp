// The one way the updater makes a working directory as root: mktemp run directly, its answer checked,
// then the directory opened without following links and confirmed to be root's own, mode 0700.
#pragma once

#include <string>

#include "vmk_common/error.hpp"
#include "vmk_common/process_runner.hpp"

namespace korvane::updater {

struct PrivateDirFailure {
  enum class Kind {
    CannotRun,   // mktemp could not be started or waited for; `text` is the system text
    Failed,      // mktemp exited unsuccessfully; `text` is its trimmed standard error
    NotUtf8,     // `text` is the decoding error
    Empty,       // nothing but white space on standard output
    Unexpected,  // not the template with its six placeholders filled in; `text` is the output
    Unsafe,      // cannot be opened as a root-owned directory or given mode 0700; `text` says why
  } kind;
  std::string text;
};

// `mktemp_path -d template_path`; the template ends in "XXXXXX". Returns the new directory's path.
vmk_common::Expected<std::string, PrivateDirFailure> create_private_temp_dir(
    vmk_common::ProcessRunner& runner, const std::string& mktemp_path, const std::string& template_path);

}  // namespace korvane::updater
