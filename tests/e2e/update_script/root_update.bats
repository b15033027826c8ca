#!/usr/bin/env bats
# The root installer end to end, as root against a temporary root R (see harness.bash): a signed image
# made with bundle_sign is handed to the installer (root_update_driver), which checks it, stages it and
# launches the update script detached; the script then runs to its end against the launchd stand-in.
# Run by update_script_runner with KVU_DRIVER and KVU_SIGN set as well.

load harness

# The test key; the release key is a build setting and never used here.
SEED=7465737420726f6f742075706461746520626e646c65207369676e696e672121
IDENTIFIER=com.pellam.korvane
TEAM=TESTTEAM01

setup_keys() {
  local keys
  keys=$("$KVU_SIGN" keygen --seed "$SEED")
  SK=$(awk '$1 == "secret_key" {print $2}' <<<"$keys")
  PK=$(awk '$1 == "public_key" {print $2}' <<<"$keys")
}

# stage_image VERSION [key=value...]: an unsigned bundle of the fake program with a resource and a
# framework in R/image; sign_image and pack_image finish it, so a test can change it in between.
stage_image() {
  IMAGE_APP="$R/image/$NAME.app"
  rm -rf "$R/image"
  make_bundle "$IMAGE_APP" "$@"
  local kit="$IMAGE_APP/Contents/Frameworks/Kit.framework"
  mkdir -p "$kit/Versions/A"
  echo kit >"$kit/Versions/A/Kit"
  ln -s A "$kit/Versions/Current"
  ln -s Versions/Current/Kit "$kit/Kit"
}

sign_image() {
  "$KVU_SIGN" sign --sk "$SK" --identifier "$IDENTIFIER" --team "$TEAM" "$IMAGE_APP"
}

pack_image() {
  DMG="$R/update.dmg"
  tar -cf "$DMG" -C "$R/image" "$NAME.app"
}

# flip_byte FILE OFFSET
flip_byte() {
  local byte
  byte=$(dd if="$1" bs=1 skip="$2" count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  printf "\\$(printf %03o $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

# run_installer VERSION [NAME=value...]: the installer with the environment additions given, as the
# service would run it. Sets DRIVER_STATUS, DRIVER_ERR, and after a launch SCRIPT_PID and T.
run_installer() {
  local version=$1 out
  shift
  # The harness's own update directory is not the installer's.
  rm -rf "$T"
  CALLS_BEFORE=$(wc -l <"$R/state/calls")
  DRIVER_STATUS=0
  out=$(env "$@" "$KVU_DRIVER" root="$R" name="$NAME" dmg="$DMG" version="$version" uids="$UIDS" key="$PK" \
    team="$TEAM" identifier="$IDENTIFIER" 2>"$R/driver.err") || DRIVER_STATUS=$?
  DRIVER_ERR=$(cat "$R/driver.err")
  SCRIPT_PID=''
  if [ "$DRIVER_STATUS" = 0 ]; then
    read -r _ SCRIPT_PID SCRIPT <<<"$out"
    T=$(dirname "$SCRIPT")
    LOG="$T/korvane_root_update.log"
  fi
}

# The detached script is reaped by the suite's runner; give it time on a loaded machine.
wait_for_script() {
  local i
  for ((i = 0; i < 3000; i++)); do
    dead "$SCRIPT_PID" && return 0
    /bin/sleep 0.1
  done
  echo "the update script did not end"
  return 1
}

calls_since_launch() {
  tail -n +"$((CALLS_BEFORE + 1))" "$R/state/calls"
}

update_dirs() {
  find "$R/tmp" -maxdepth 1 -name '.korvaneupdate-root-*'
}

expect_untouched() {
  expect [ "$DRIVER_STATUS" = 1 ]
  expect [ "$(bundle_version "$APP")" = 1 ]
  expect cmp "$R/orig/daemon.plist" "$DAEMON_PLIST"
  expect cmp "$R/orig/agent.plist" "$AGENT_PLIST"
  expect [ -z "$(calls_since_launch | grep '^launchctl')" ]
  expect [ "$(job_pid "system/$DAEMON_LABEL")" = "$OLD_DAEMON_PID" ]
  expect [ ! -e "$MARKER" ]
  expect [ -z "$(find "$R/tmp" -name korvane_update.sh)" ]
}

expect_installed_by_script() {
  expect [ "$DRIVER_STATUS" = 0 ]
  expect wait_for_script
  expect [ "$(bundle_version "$APP")" = 2 ]
  expect [ ! -e "$APP.bak" ]
  expect [ ! -e "$T" ]
  expect [ ! -e "$MARKER" ]
  services_run 2
  expect [ -L "$APP/Contents/Frameworks/Kit.framework/Versions/Current" ]
  # Every tool the script ran was in the script's own process group, named after its pid.
  expect grep -qx "launchctl $SCRIPT_PID" "$R/state/groups"
}

@test "F1: a signed image of the new version is installed by a script in its own process group" {
  setup_keys
  install_old 0
  stage_image 2
  sign_image
  pack_image
  run_installer 2
  expect [ -n "$SCRIPT_PID" ]
  expect_installed_by_script
  local mount
  mount=$(awk '$1 == "hdiutil" && $2 == "attach" {print $7}' "$R/state/calls")
  expect grep -qxF "hdiutil attach -nobrowse -readonly -noautoopen -mountpoint $mount $DMG" "$R/state/calls"
  expect grep -qxF "hdiutil detach $mount -force" "$R/state/calls"
  expect [ ! -e "$mount" ]
}

@test "F2: one byte changed in service after signing is refused before anything runs" {
  setup_keys
  install_old 0
  stage_image 2
  sign_image
  flip_byte "$IMAGE_APP/Contents/MacOS/service" 200
  pack_image
  run_installer 2
  expect [ "$DRIVER_ERR" = "[root-update] staged bundle signature check failed: file modified: Contents/MacOS/service" ]
  expect [ -z "$(update_dirs)" ]
  expect [ -z "$(calls_since_launch | grep '^PlistBuddy')" ]
  expect_untouched
}

@test "F3: a signed image holding a set-uid file is refused and nothing is touched" {
  setup_keys
  install_old 0
  stage_image 2
  cp "$KVU_FAKE_BUNDLE" "$IMAGE_APP/Contents/Resources/helper"
  chmod 4755 "$IMAGE_APP/Contents/Resources/helper"
  sign_image
  pack_image
  run_installer 2
  local dir
  dir=$(update_dirs)
  expect [ -n "$dir" ]
  expect [ "$DRIVER_ERR" = "[root-update] set-id file in update bundle: $dir/$NAME.app/Contents/Resources/helper" ]
  expect_untouched
}

@test "F4: a signed image of another version than expected is refused" {
  setup_keys
  install_old 0
  stage_image 3
  sign_image
  pack_image
  run_installer 2
  expect [ "$DRIVER_ERR" = "[root-update] staged bundle version mismatch: expected 2, found 3" ]
  expect [ -z "$(update_dirs)" ]
  expect_untouched
}

@test "F5: BASH_ENV and an exported launchctl function in the service's environment never reach the script" {
  setup_keys
  install_old 0
  stage_image 2
  sign_image
  pack_image
  # Each records the process group it ran in.
  printf 'cut -d" " -f5 /proc/$$/stat >>%s/bash_env_groups\n' "$R" >"$R/bash_env.sh"
  run_installer 2 BASH_ENV="$R/bash_env.sh" \
    "BASH_FUNC_launchctl%%=() { cut -d' ' -f5 /proc/\$\$/stat >>$R/function_groups; }"
  expect_installed_by_script
  expect [ ! -e "$R/function_groups" ]
  # The installer's own tools are bash scripts here and read it, which shows the environment reached the
  # service; the update script must not.
  expect [ -s "$R/bash_env_groups" ]
  expect [ -z "$(grep -x "$SCRIPT_PID" "$R/bash_env_groups")" ]
}
