#!/bin/sh
# Swaps the installed application bundle for the staged one, as root, and rolls the machine back to the
# old bundle and launchd definitions on any failure before the commit. Written by the service with every
# value below checked; nothing else is inserted. Messages go to the log in the update directory only.
PATH='/usr/bin:/bin:/usr/sbin:/sbin'
export PATH
umask 022
cd / || exit 1

APP_NAME='Korvane'
UID_LIST='0 501'
AGENT_LABEL='com.pellam.Korvane_server'
AGENT_PLIST='/Library/LaunchAgents/com.pellam.Korvane_server.plist'
DAEMON_LABEL='com.pellam.Korvane_service'
DAEMON_PLIST='/Library/LaunchDaemons/com.pellam.Korvane_service.plist'
TMP_DIR='/tmp/.korvaneupdate-root-Ab12Cd'
APP_PATH='/Applications/Korvane.app'
DAEMON_PLIST_BACKUP='/tmp/.korvaneupdate-root-Ab12Cd/daemon_plist.bak'
AGENT_PLIST_BACKUP='/tmp/.korvaneupdate-root-Ab12Cd/agent_plist.bak'
STAGED_APP='/tmp/.korvaneupdate-root-Ab12Cd/Korvane.app'
FAILURE_MARKER='/var/root/.korvaneupdate_failed'
SOCKET_BASE='/tmp'
OWNER='root:wheel'

LOG="$TMP_DIR/korvane_root_update.log"
WRITE_PLISTS_LOG="$TMP_DIR/write-plists.log"
STAGED_BUNDLE="$TMP_DIR/staged.app"
BACKUP_PATH="$APP_PATH.bak"
FAILED_PATH="$APP_PATH.failed-update"
APP_BIN="$APP_PATH/Contents/MacOS/$APP_NAME"
SERVICE_BIN="$APP_PATH/Contents/MacOS/service"
DAEMON_SOCKET="$SOCKET_BASE/$APP_NAME-service/ipc_service"

rollback_done=0
bundle_swapped=0
gui_uids=''
stopping_loginwindow_asid=''
stopping_agent_pids=''
agent_pids=''
daemon_pid=''
stopping_daemon_pid=''
restore_failed=0

log() {
  echo "$1" >>"$LOG" 2>/dev/null || true
}

abort() {
  log "$1"
  exit 1
}

# Present as anything, a dangling link included.
path_taken() {
  [ -e "$1" ] || [ -L "$1" ]
}

is_pid() {
  case $1 in
    '' | *[!0-9]* | 0) return 1 ;;
  esac
  return 0
}

alive() {
  is_pid "$1" && kill -0 "$1" 2>/dev/null
}

# wait_until condition second_test [action]: at most 30 rounds; a condition that still holds after two
# seconds is success, otherwise the action runs and the next round starts a second later.
wait_until() {
  for _ in $(/usr/bin/seq 1 30); do
    if "$1"; then
      sleep 2
      if "$2"; then
        return 0
      fi
    fi
    if [ -n "${3:-}" ]; then
      "$3"
    fi
    sleep 1
  done
  return 1
}

candidate_pids() {
  pgrep -u "$1" -x -- "$APP_NAME" 2>/dev/null || true
}

process_args() {
  ps -p "$1" -o args= 2>/dev/null
}

has_word() {
  printf '%s\n' "$1" | grep -Eq -- "(^|[[:space:]])$2([[:space:]]|\$)"
}

is_agent_args() {
  case $1 in
    *"$APP_BIN"*) has_word "$1" --server ;;
    *) return 1 ;;
  esac
}

is_bundle_args() {
  case $1 in
    *"$APP_PATH/"*) return 0 ;;
  esac
  return 1
}

is_gui_args() {
  is_bundle_args "$1" && ! has_word "$1" --server && ! has_word "$1" --service && ! has_word "$1" --update
}

# Prints the pid of a running launchd job.
job_running_pid() {
  jrp_out=$(launchctl print "$1" 2>/dev/null) || return 1
  printf '%s\n' "$jrp_out" | grep -Eq '^[[:space:]]*state = running[[:space:]]*$' || return 1
  jrp_pid=$(printf '%s\n' "$jrp_out" | awk '/^[[:space:]]*pid = / {print $3; exit}')
  is_pid "$jrp_pid" || return 1
  echo "$jrp_pid"
}

bootstrap_agent() {
  if [ "$1" != 0 ]; then
    launchctl bootstrap gui/"$1" "$AGENT_PLIST" 2>/dev/null ||
      launchctl bootstrap user/"$1" "$AGENT_PLIST" 2>/dev/null ||
      launchctl load -w "$AGENT_PLIST" 2>/dev/null
  else
    # The login window has no gui/0 domain.
    launchctl load -w -S LoginWindow "$AGENT_PLIST" 2>/dev/null ||
      launchctl load -w "$AGENT_PLIST" 2>/dev/null
  fi
}

bootstrap_agents() {
  for ba_uid in $UID_LIST; do
    bootstrap_agent "$ba_uid" || return 1
  done
  return 0
}

loginwindow_asid() {
  la_asid=$(launchctl print user/0 2>/dev/null | grep -E '^[[:space:]]*asid = [0-9]+[[:space:]]*$' | head -n 1 | awk '{print $3}')
  case $la_asid in
    '' | *[!0-9]*) return 1 ;;
  esac
  echo "$la_asid"
}

bootout_agents() {
  for bo_uid in $UID_LIST; do
    if [ "$bo_uid" != 0 ]; then
      launchctl bootout gui/"$bo_uid"/"$AGENT_LABEL" 2>/dev/null || true
      launchctl bootout user/"$bo_uid"/"$AGENT_LABEL" 2>/dev/null || true
    else
      launchctl unload -w -S LoginWindow "$AGENT_PLIST" 2>/dev/null || true
      stopping_loginwindow_asid=$(loginwindow_asid) || stopping_loginwindow_asid=''
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout login/"$stopping_loginwindow_asid"/"$AGENT_LABEL" 2>/dev/null || true
      fi
      launchctl bootout user/0/"$AGENT_LABEL" 2>/dev/null || true
      launchctl bootout system/"$AGENT_LABEL" 2>/dev/null || true
      launchctl unload -w "$AGENT_PLIST" 2>/dev/null || true
    fi
  done
}

find_agent_pid() {
  for fa_pid in $(candidate_pids "$1"); do
    fa_args=$(process_args "$fa_pid") || continue
    if is_agent_args "$fa_args"; then
      echo "$fa_pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  job_running_pid gui/"$1"/"$AGENT_LABEL" || job_running_pid user/"$1"/"$AGENT_LABEL"
}

agent_pid_for_uid() {
  if [ "$1" = 0 ]; then
    find_agent_pid "$1"
  else
    launchd_agent_pid "$1"
  fi
}

agent_process_matches() {
  apm_uid=$(ps -p "$2" -o uid= 2>/dev/null | tr -d '[:space:]')
  [ -n "$apm_uid" ] && [ "$apm_uid" = "$1" ] || return 1
  apm_args=$(process_args "$2") || return 1
  is_agent_args "$apm_args"
}

capture_stopping_agent_pids() {
  stopping_agent_pids=''
  for csa_uid in $UID_LIST; do
    for csa_pid in $(candidate_pids "$csa_uid"); do
      if agent_process_matches "$csa_uid" "$csa_pid"; then
        stopping_agent_pids="$stopping_agent_pids $csa_pid"
      fi
    done
  done
}

terminate_agent_processes() {
  for ta_pid in $stopping_agent_pids; do
    kill -KILL "$ta_pid" 2>/dev/null || true
  done
}

terminate_user_bundle_processes() {
  for tu_uid in $UID_LIST; do
    for tu_pid in $(candidate_pids "$tu_uid"); do
      tu_args=$(process_args "$tu_pid") || continue
      if is_bundle_args "$tu_args"; then
        kill -KILL "$tu_pid" 2>/dev/null || true
      fi
    done
  done
}

user_bundle_processes_absent() {
  for ua_uid in $UID_LIST; do
    for ua_pid in $(candidate_pids "$ua_uid"); do
      ua_args=$(process_args "$ua_pid") || continue
      if is_bundle_args "$ua_args"; then
        return 1
      fi
    done
  done
  return 0
}

stop_user_bundle_processes() {
  terminate_user_bundle_processes
  wait_until user_bundle_processes_absent user_bundle_processes_absent terminate_user_bundle_processes
}

agent_jobs_absent() {
  for aj_uid in $UID_LIST; do
    if [ "$aj_uid" != 0 ]; then
      if launchctl print gui/"$aj_uid"/"$AGENT_LABEL" >/dev/null 2>&1 ||
        launchctl print user/"$aj_uid"/"$AGENT_LABEL" >/dev/null 2>&1; then
        return 1
      fi
    else
      if launchctl print system/"$AGENT_LABEL" >/dev/null 2>&1 ||
        launchctl print user/0/"$AGENT_LABEL" >/dev/null 2>&1; then
        return 1
      fi
      if [ -n "$stopping_loginwindow_asid" ] &&
        launchctl print login/"$stopping_loginwindow_asid"/"$AGENT_LABEL" >/dev/null 2>&1; then
        return 1
      fi
    fi
    if find_agent_pid "$aj_uid" >/dev/null; then
      return 1
    fi
  done
  return 0
}

captured_agent_pids_gone() {
  for cg_pid in $stopping_agent_pids; do
    if kill -0 "$cg_pid" 2>/dev/null; then
      return 1
    fi
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  bootout_agents
  terminate_agent_processes
  wait_until agents_stopped agents_stopped terminate_agent_processes
}

agent_healthy() {
  alive "$2" && [ -S "$SOCKET_BASE/$APP_NAME-$1/ipc" ] && agent_process_matches "$1" "$2"
}

capture_agent_snapshot() {
  agent_pids=''
  for cs_uid in $UID_LIST; do
    cs_pid=$(agent_pid_for_uid "$cs_uid") || return 1
    agent_healthy "$cs_uid" "$cs_pid" || return 1
    agent_pids="$agent_pids $cs_uid:$cs_pid"
  done
  return 0
}

agent_snapshot_stable() {
  [ -n "$agent_pids" ] || return 1
  for ss_entry in $agent_pids; do
    ss_uid=${ss_entry%%:*}
    ss_pid=${ss_entry#*:}
    ss_now=$(agent_pid_for_uid "$ss_uid") || return 1
    [ "$ss_now" = "$ss_pid" ] || return 1
    agent_healthy "$ss_uid" "$ss_pid" || return 1
  done
  return 0
}

agent_ready() {
  wait_until capture_agent_snapshot agent_snapshot_stable
}

daemon_snapshot_stable() {
  is_pid "$daemon_pid" || return 1
  ds_pid=$(job_running_pid system/"$DAEMON_LABEL") || return 1
  [ "$ds_pid" = "$daemon_pid" ] && [ -S "$DAEMON_SOCKET" ] && alive "$daemon_pid"
}

daemon_started() {
  daemon_pid=$(job_running_pid system/"$DAEMON_LABEL") || {
    daemon_pid=''
    return 1
  }
  [ -S "$DAEMON_SOCKET" ] && alive "$daemon_pid"
}

daemon_ready() {
  daemon_pid=''
  wait_until daemon_started daemon_snapshot_stable
}

capture_stopping_daemon_pid() {
  stopping_daemon_pid=$(launchctl print system/"$DAEMON_LABEL" 2>/dev/null | awk '/^[[:space:]]*pid = / {print $3; exit}')
  is_pid "$stopping_daemon_pid" || stopping_daemon_pid=''
}

daemon_stopped() {
  if alive "$stopping_daemon_pid"; then
    return 1
  fi
  ! launchctl print system/"$DAEMON_LABEL" >/dev/null 2>&1
}

stop_daemon() {
  capture_stopping_daemon_pid
  launchctl bootout system/"$DAEMON_LABEL" 2>/dev/null || launchctl unload -w "$DAEMON_PLIST" 2>/dev/null || true
  wait_until daemon_stopped daemon_stopped
}

# Runs the new binary's plist writer; a writer still running after about a minute is killed (124).
write_new_plists() {
  "$SERVICE_BIN" --write-plists >"$WRITE_PLISTS_LOG" 2>&1 &
  wp_pid=$!
  for _ in $(/usr/bin/seq 1 60); do
    if ! kill -0 "$wp_pid" 2>/dev/null; then
      wait "$wp_pid"
      return $?
    fi
    sleep 1
  done
  kill -TERM "$wp_pid" 2>/dev/null || true
  sleep 1
  kill -KILL "$wp_pid" 2>/dev/null || true
  wait "$wp_pid" 2>/dev/null || true
  return 124
}

# Owner everywhere, no group or other write, and the fixed modes of the bundle's entry points.
harden_tree() {
  chown -R "$OWNER" "$1" && chmod -R go-w "$1"
}

harden_entry_points() {
  for he_path in "$1" "$1/Contents" "$1/Contents/MacOS" "$1/Contents/MacOS/service" "$1/Contents/MacOS/$APP_NAME"; do
    if ! chown "$OWNER" "$he_path" || ! chmod 755 "$he_path"; then
      return 1
    fi
  done
  return 0
}

collect_gui_uids() {
  for cu_uid in $UID_LIST; do
    for cu_pid in $(candidate_pids "$cu_uid"); do
      cu_args=$(process_args "$cu_pid") || continue
      if is_gui_args "$cu_args"; then
        case " $gui_uids " in
          *" $cu_uid "*) ;;
          *) gui_uids="$gui_uids $cu_uid" ;;
        esac
        break
      fi
    done
  done
}

restore_old_bundle() {
  if [ "$bundle_swapped" != 1 ]; then
    return 0
  fi
  if [ ! -d "$BACKUP_PATH" ] || [ -L "$BACKUP_PATH" ]; then
    log "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if path_taken "$APP_PATH"; then
    if path_taken "$FAILED_PATH" || ! mv -- "$APP_PATH" "$FAILED_PATH"; then
      log "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if path_taken "$APP_PATH" || ! mv -- "$BACKUP_PATH" "$APP_PATH"; then
    log "[root-update] CRITICAL: failed to restore application bundle"
    if ! path_taken "$APP_PATH"; then
      mv -- "$FAILED_PATH" "$APP_PATH" 2>/dev/null || true
    fi
    return 1
  fi
  rm -rf -- "$FAILED_PATH" 2>/dev/null || true
  bundle_swapped=0
  return 0
}

# The new binary may have left a link at the destination: remove it rather than write through it.
restore_plist() {
  rm -f -- "$2" && cp -p -- "$1" "$2" && chown "$OWNER" "$2" && chmod 644 "$2"
}

rollback_transaction() {
  if [ "$rollback_done" != 0 ]; then
    return 0
  fi
  rollback_done=1
  restore_failed=0
  stop_daemon || restore_failed=1
  capture_stopping_agent_pids
  stop_agents || restore_failed=1
  restore_old_bundle || restore_failed=1
  restore_plist "$DAEMON_PLIST_BACKUP" "$DAEMON_PLIST" || restore_failed=1
  restore_plist "$AGENT_PLIST_BACKUP" "$AGENT_PLIST" || restore_failed=1
  touch "$FAILURE_MARKER" 2>/dev/null || restore_failed=1
  if ! launchctl load -w "$DAEMON_PLIST" 2>/dev/null && ! launchctl bootstrap system "$DAEMON_PLIST" 2>/dev/null; then
    restore_failed=1
  fi
  daemon_ready || restore_failed=1
  bootstrap_agents || restore_failed=1
  agent_ready || restore_failed=1
  if [ "$restore_failed" = 0 ]; then
    if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
      restore_failed=1
    fi
  fi
  if [ "$restore_failed" = 1 ]; then
    log "[root-update] CRITICAL: rollback restoration failed"
  else
    log "[root-update] Rollback daemon and agents verified healthy"
  fi
}

trap rollback_transaction EXIT

collect_gui_uids
capture_agent_snapshot || abort "[root-update] old LaunchAgent readiness check failed before shutdown"
capture_stopping_agent_pids
stop_daemon || abort "[root-update] daemon did not stop before bundle swap"
stop_agents || abort "[root-update] old LaunchAgent did not stop before bundle swap"
stop_user_bundle_processes || abort "[root-update] Korvane GUI process did not stop before bundle swap"

if path_taken "$STAGED_BUNDLE"; then
  abort "[root-update] staged bundle path already exists, aborting"
fi
if ! ditto "$STAGED_APP" "$STAGED_BUNDLE" 2>/dev/null; then
  rm -rf -- "$STAGED_BUNDLE"
  abort "[root-update] ditto failed, aborting update"
fi
if [ ! -d "$STAGED_BUNDLE/Contents/MacOS" ] || [ -L "$STAGED_BUNDLE/Contents/MacOS" ] ||
  [ ! -f "$STAGED_BUNDLE/Contents/MacOS/$APP_NAME" ] || [ -L "$STAGED_BUNDLE/Contents/MacOS/$APP_NAME" ] ||
  [ ! -f "$STAGED_BUNDLE/Contents/MacOS/service" ] || [ -L "$STAGED_BUNDLE/Contents/MacOS/service" ] ||
  [ ! -f "$STAGED_BUNDLE/Contents/Info.plist" ] || [ -L "$STAGED_BUNDLE/Contents/Info.plist" ]; then
  rm -rf -- "$STAGED_BUNDLE"
  abort "[root-update] staged bundle validation failed, aborting"
fi
# Hardened before it is moved into place, so the bundle is never installed writable by anyone else.
if ! harden_tree "$STAGED_BUNDLE"; then
  rm -rf -- "$STAGED_BUNDLE"
  abort "[root-update] chown failed, restoring backup"
fi
if ! harden_entry_points "$STAGED_BUNDLE"; then
  rm -rf -- "$STAGED_BUNDLE"
  abort "[root-update] hardening failed, restoring backup"
fi

# mv onto an existing directory would move into it, so every destination must be free.
if path_taken "$BACKUP_PATH" || ! mv -- "$APP_PATH" "$BACKUP_PATH"; then
  rm -rf -- "$STAGED_BUNDLE"
  abort "[root-update] backup mv failed, aborting"
fi
bundle_swapped=1
if path_taken "$APP_PATH" || ! mv -- "$STAGED_BUNDLE" "$APP_PATH"; then
  abort "[root-update] replacement mv failed, restoring backup"
fi
harden_tree "$APP_PATH" || abort "[root-update] chown failed, restoring backup"
xattr -r -d com.apple.quarantine "$APP_PATH" 2>/dev/null || true
harden_entry_points "$APP_PATH" || abort "[root-update] hardening failed, restoring backup"

if ! write_new_plists; then
  log "[root-update] CRITICAL: new binary failed to write plists"
  cat -- "$WRITE_PLISTS_LOG" >>"$LOG" 2>/dev/null || true
  exit 1
fi
log "[root-update] Plist definitions written by new binary"

if ! launchctl load -w "$DAEMON_PLIST" 2>/dev/null && ! launchctl bootstrap system "$DAEMON_PLIST" 2>/dev/null; then
  abort "[root-update] CRITICAL: daemon reload failed, restoring backup"
fi
daemon_ready || abort "[root-update] CRITICAL: daemon failed readiness check, restoring"
if ! bootstrap_agents || ! agent_ready; then
  abort "[root-update] CRITICAL: agent bootstrap failed, rolling back"
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
  abort "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
fi

rollback_done=1
bundle_swapped=0
rm -rf -- "$BACKUP_PATH" 2>/dev/null || log "[root-update] WARNING: committed update but could not remove backup"
for gui_uid in $gui_uids; do
  launchctl asuser "$gui_uid" open -a "$APP_PATH" 2>/dev/null || true
done
log "[root-update] Done!"
rm -rf -- "$TMP_DIR"
