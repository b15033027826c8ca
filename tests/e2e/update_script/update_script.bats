#!/usr/bin/env bats
# The generated update script, run as root against a temporary root R: stand-ins for the macOS tools in
# R/shims (first in the script's PATH), launchd's jobs in R/state, bundles of the fake program in
# R/Applications and the update directory. Each case ends with the new version installed or the old one
# restored. Run by update_script_runner, which sets KVU_FAKE_BUNDLE, KVU_RENDER and KVU_SHIMS. For a look
# at a failing case: KVU_TRACE=1 writes the script's trace to R/trace, KVU_KEEP=1 leaves R and its processes.

load harness

@test "an update with a GUI window at the login window installs the new version and relaunches it" {
  install_old 0
  start_gui
  stage_new
  # Left writable by someone else in the image: must not be installed that way.
  echo data >"$T/$NAME.app/Contents/Resources/extra.txt"
  chown 65534:65534 "$T/$NAME.app/Contents/Resources/extra.txt"
  chmod 664 "$T/$NAME.app/Contents/Resources/extra.txt"
  run_update
  expect_installed
  expect dead "$GUI_PID"
  expect grep -qxF "launchctl asuser 0 open -a $APP" "$R/state/calls"
  expect grep -qxF "open -a $APP" "$R/state/calls"
  expect grep -qxF "xattr -r -d com.apple.quarantine $APP" "$R/state/calls"
  expect [ "$(stat -c %a "$APP/Contents/MacOS/service")" = 755 ]
  expect [ "$(stat -c %a "$APP/Contents/Resources/extra.txt")" = 644 ]
}

@test "an update with a login-window agent and a user agent restarts both on the new version" {
  install_old "0 65534"
  stage_new
  run_update
  expect_installed
  expect [ "$(ps -o uid= -p "$(job_pid "gui/65534/$AGENT_LABEL")" | tr -d ' ')" = 65534 ]
  # No GUI process ran, so nothing is relaunched.
  expect [ -z "$(grep -F ' asuser ' "$R/state/calls")" ]
}

@test "an old agent that is not running aborts before anything is stopped for good" {
  install_old 0
  "$LAUNCHCTL" unload -w -S LoginWindow "$AGENT_PLIST"
  OLD_AGENT_PIDS=()
  stage_new
  run_update
  expect log_has "[root-update] old LaunchAgent readiness check failed before shutdown"
  expect [ -z "$(grep -F 'ditto ' "$R/state/calls")" ]
  expect_restored
}

@test "a new daemon that never creates its socket is rolled back" {
  install_old 0
  stage_new daemon=nosocket
  run_update
  expect log_has "[root-update] CRITICAL: daemon failed readiness check, restoring"
  expect_restored
}

@test "a new daemon that exits right after starting is rolled back" {
  install_old 0
  stage_new daemon=exit
  run_update
  expect log_has "[root-update] CRITICAL: daemon failed readiness check, restoring"
  expect_restored
}

@test "a new agent without its socket is rolled back" {
  install_old "0 65534"
  stage_new agent=nosocket
  run_update
  expect log_has "[root-update] CRITICAL: agent bootstrap failed, rolling back"
  expect_restored
}

@test "a hung plist writer is killed and the update rolled back" {
  install_old 0
  stage_new write_plists=hang
  run_update
  expect log_has "[root-update] CRITICAL: new binary failed to write plists"
  expect log_has "fake service: hanging"
  local writer
  writer=$(awk '$1 == 2 && $2 == "write-plists" {print $4}' "$R/state/runs")
  expect [ -n "$writer" ]
  expect dead "$writer"
  expect_restored
}

@test "a failing plist writer is rolled back with its output in the log" {
  install_old 0
  stage_new write_plists=fail
  run_update
  expect log_has "[root-update] CRITICAL: new binary failed to write plists"
  expect log_has "fake service: cannot write plists"
  expect_restored
}

@test "a daemon that neither loads nor bootstraps is rolled back" {
  install_old 0
  stage_new
  touch "$R/state/fail/launchctl-load" "$R/state/fail/launchctl-bootstrap"
  run_update
  expect log_has "[root-update] CRITICAL: daemon reload failed, restoring backup"
  expect_restored
}

@test "an existing staged bundle path aborts before the bundle is moved" {
  install_old 0
  stage_new
  mkdir "$T/staged.app"
  run_update
  expect log_has "[root-update] staged bundle path already exists, aborting"
  expect [ -d "$T/staged.app" ]
  expect [ -z "$(ls -A "$T/staged.app")" ]
  expect [ -z "$(grep -F 'ditto ' "$R/state/calls")" ]
  expect_restored
}

@test "an existing backup path aborts instead of moving the old bundle into it" {
  install_old 0
  stage_new
  mkdir "$APP.bak"
  run_update
  expect log_has "[root-update] backup mv failed, aborting"
  expect [ -z "$(ls -A "$APP.bak")" ]
  expect [ ! -e "$T/staged.app" ]
  rmdir "$APP.bak"
  expect_restored
}

@test "a rollback that cannot vacate the new bundle leaves the old one at .bak and says so" {
  install_old 0
  stage_new daemon=nosocket
  mkdir "$APP.failed-update"
  run_update
  expect [ "$STATUS" = 1 ]
  expect log_has "[root-update] CRITICAL: could not vacate failed bundle safely"
  expect last_log_line_is "[root-update] CRITICAL: rollback restoration failed"
  expect [ "$(bundle_version "$APP.bak")" = 1 ]
  expect [ "$(bundle_version "$APP")" = 2 ]
  expect [ -e "$MARKER" ]
  expect cmp "$R/orig/daemon.plist" "$DAEMON_PLIST"
}

@test "a link planted by the new plist writer is replaced, not written through" {
  install_old 0
  echo precious >"$R/victim"
  chmod 600 "$R/victim"
  stage_new write_plists=symlink
  run_update
  expect log_has "fake service: left a link behind"
  expect [ "$(cat "$R/victim")" = precious ]
  expect [ "$(stat -c %a "$R/victim")" = 600 ]
  expect [ ! -L "$DAEMON_PLIST" ]
  expect [ -f "$DAEMON_PLIST" ]
  expect [ "$(stat -c %a "$DAEMON_PLIST")" = 644 ]
  expect_restored
}
