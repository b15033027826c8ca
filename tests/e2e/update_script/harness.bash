# Shared by the suites that run the update script against a temporary root R: stand-ins for the macOS
# tools in R/shims, launchd's jobs in R/state, bundles of the fake program in R/Applications and the
# update directory T. Loaded by update_script.bats and root_update.bats.

LOGIN_ASID=100007

setup() {
  umask 022
  R=$(mktemp -d /tmp/kvu.XXXXXX)
  chmod 755 "$R"
  NAME="Kvu${R##*.}"
  mkdir -p "$R/shims" "$R/state/fail" "$R/state/jobs" "$R/Applications" "$R/Library/LaunchDaemons" \
    "$R/Library/LaunchAgents" "$R/var/root" "$R/tmp" "$R/orig"
  chmod 1777 "$R/tmp"
  : >"$R/state/runs"
  chmod 666 "$R/state/runs"
  cp -p "$KVU_SHIMS"/* "$R/shims/"
  LAUNCHCTL="$R/shims/launchctl"
  APP="$R/Applications/$NAME.app"
  DAEMON_LABEL="com.pellam.${NAME}_service"
  AGENT_LABEL="com.pellam.${NAME}_server"
  DAEMON_PLIST="$R/Library/LaunchDaemons/$DAEMON_LABEL.plist"
  AGENT_PLIST="$R/Library/LaunchAgents/$AGENT_LABEL.plist"
  DAEMON_SOCKET="$R/tmp/$NAME-service/ipc_service"
  MARKER="$R/var/root/.korvaneupdate_failed"
  T=$(mktemp -d "$R/tmp/.korvaneupdate-root-XXXXXX")
  LOG="$T/korvane_root_update.log"
}

teardown() {
  [ -n "${KVU_KEEP:-}" ] && return 0
  # Only the processes this test started: each fake records its pid with its start time.
  local version role uid pid start now
  while read -r version role uid pid start; do
    now=$(start_time "$pid") || continue
    if [ "$now" = "$start" ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$R/state/runs"
  rm -rf -- "$R"
}

start_time() {
  [ -r "/proc/$1/stat" ] || return 1
  sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f20
}

alive() {
  local state
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)
  [ "$state" != Z ] && [ "$state" != X ]
}

dead() {
  ! alive "$1"
}

# expect COMMAND...: like the command, but shows what failed and the script's log.
expect() {
  if ! "$@"; then
    echo "expected: $*"
    [ -f "$LOG" ] && sed 's/^/log: /' "$LOG"
    sed 's/^/calls: /' "$R/state/calls" 2>/dev/null | tail -n 40
    return 1
  fi
}

wait_for() {
  local i
  for ((i = 0; i < 400; i++)); do
    if "$@"; then return 0; fi
    /bin/sleep 0.05
  done
  echo "timed out waiting for: $*"
  return 1
}

# make_bundle DIR VERSION [key=value...]: a bundle of the fake program; the pairs set its behaviour.
make_bundle() {
  local dir=$1 version=$2
  shift 2
  mkdir -p "$dir/Contents/MacOS" "$dir/Contents/Resources"
  cp "$KVU_FAKE_BUNDLE" "$dir/Contents/MacOS/service"
  cp "$KVU_FAKE_BUNDLE" "$dir/Contents/MacOS/$NAME"
  chmod 755 "$dir/Contents/MacOS/service" "$dir/Contents/MacOS/$NAME"
  printf '<plist version="1.0">\n<dict>\n\t<key>CFBundleShortVersionString</key>\n\t<string>%s</string>\n</dict>\n</plist>\n' \
    "$version" >"$dir/Contents/Info.plist"
  {
    echo "version=$version"
    echo "name=$NAME"
    echo "app_path=$APP"
    echo "socket_base=$R/tmp"
    echo "daemon_plist=$DAEMON_PLIST"
    echo "agent_plist=$AGENT_PLIST"
    echo "daemon_label=$DAEMON_LABEL"
    echo "agent_label=$AGENT_LABEL"
    echo "state_dir=$R/state"
    echo "symlink_target=$R/victim"
    printf '%s\n' "$@"
  } >"$dir/Contents/Resources/fake.conf"
}

bundle_version() {
  "$R/shims/PlistBuddy" -c "Print :CFBundleShortVersionString" "$1/Contents/Info.plist"
}

agent_target() {
  if [ "$1" = 0 ]; then echo "login/$LOGIN_ASID/$AGENT_LABEL"; else echo "gui/$1/$AGENT_LABEL"; fi
}

job_pid() {
  "$LAUNCHCTL" print "$1" 2>/dev/null | awk '/^[[:space:]]*pid = / {print $3; exit}'
}

# True when the job runs a live process of VERSION in ROLE whose socket exists.
job_healthy() {
  local target=$1 role=$2 version=$3 socket=$4 pid
  pid=$(job_pid "$target")
  alive "$pid" && [ -S "$socket" ] && grep -q "^$version $role [0-9]* $pid " "$R/state/runs"
}

# install_old UIDS: version 1 installed, its plists written and backed up as the installer does, its
# daemon and agents running.
install_old() {
  UIDS=$1
  make_bundle "$APP" 1
  "$APP/Contents/MacOS/service" --write-plists
  cp -p "$DAEMON_PLIST" "$R/orig/daemon.plist"
  cp -p "$AGENT_PLIST" "$R/orig/agent.plist"
  cp -p "$DAEMON_PLIST" "$T/daemon_plist.bak"
  cp -p "$AGENT_PLIST" "$T/agent_plist.bak"
  "$LAUNCHCTL" load -w "$DAEMON_PLIST"
  wait_for job_healthy "system/$DAEMON_LABEL" daemon 1 "$DAEMON_SOCKET"
  OLD_DAEMON_PID=$(job_pid "system/$DAEMON_LABEL")
  OLD_AGENT_PIDS=()
  local uid
  for uid in $UIDS; do
    if [ "$uid" = 0 ]; then
      "$LAUNCHCTL" load -w -S LoginWindow "$AGENT_PLIST"
    else
      "$LAUNCHCTL" bootstrap "gui/$uid" "$AGENT_PLIST"
    fi
    wait_for job_healthy "$(agent_target "$uid")" agent 1 "$R/tmp/$NAME-$uid/ipc"
    OLD_AGENT_PIDS+=("$(job_pid "$(agent_target "$uid")")")
  done
}

# A GUI window of the installed app for uid 0.
start_gui() {
  (exec "$APP/Contents/MacOS/$NAME") </dev/null >/dev/null 2>&1 3>&- &
  GUI_PID=$!
  wait_for grep -q "^1 gui 0 $GUI_PID " "$R/state/runs"
}

stage_new() {
  make_bundle "$T/$NAME.app" 2 "$@"
}

# run_update: renders the script with this root's values and runs it as the installer would, with
# nothing on its standard streams.
run_update() {
  "$KVU_RENDER" name="$NAME" uid_list="$UIDS" tmp="$T" app_path="$APP" daemon_plist="$DAEMON_PLIST" \
    agent_plist="$AGENT_PLIST" path="$R/shims:/usr/bin:/bin:/usr/sbin:/sbin" marker="$MARKER" \
    socket_base="$R/tmp" owner=root:root >"$T/korvane_update.sh"
  STATUS=0
  bash ${KVU_TRACE:+-x} "$T/korvane_update.sh" </dev/null >/dev/null 2>"$R/trace" 3>&- || STATUS=$?
}

log_has() {
  grep -qxF -- "$1" "$LOG"
}

last_log_line_is() {
  [ "$(tail -n 1 "$LOG")" = "$1" ]
}

services_run() {
  local version=$1 uid pid old
  expect job_healthy "system/$DAEMON_LABEL" daemon "$version" "$DAEMON_SOCKET"
  expect [ "$(job_pid "system/$DAEMON_LABEL")" != "$OLD_DAEMON_PID" ]
  expect dead "$OLD_DAEMON_PID"
  for uid in $UIDS; do
    expect job_healthy "$(agent_target "$uid")" agent "$version" "$R/tmp/$NAME-$uid/ipc"
    pid=$(job_pid "$(agent_target "$uid")")
    for old in "${OLD_AGENT_PIDS[@]}"; do
      expect [ "$pid" != "$old" ]
      expect dead "$old"
    done
  done
}

expect_restored() {
  expect [ "$STATUS" = 1 ]
  expect [ "$(bundle_version "$APP")" = 1 ]
  expect [ ! -e "$APP.bak" ]
  expect [ ! -e "$APP.failed-update" ]
  expect cmp "$R/orig/daemon.plist" "$DAEMON_PLIST"
  expect cmp "$R/orig/agent.plist" "$AGENT_PLIST"
  services_run 1
  expect [ -e "$MARKER" ]
  expect last_log_line_is "[root-update] Rollback daemon and agents verified healthy"
}

expect_installed() {
  expect [ "$STATUS" = 0 ]
  expect [ "$(bundle_version "$APP")" = 2 ]
  expect [ ! -e "$APP.bak" ]
  expect [ ! -e "$T" ]
  expect [ ! -e "$MARKER" ]
  services_run 2
  expect [ -z "$(find "$APP" ! -user 0 -print -o ! -group 0 -print)" ]
  expect [ -z "$(find "$APP" ! -type l -perm /022 -print)" ]
}
