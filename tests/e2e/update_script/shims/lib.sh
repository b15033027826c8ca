# Shared by the stand-ins for the macOS tools. They live in R/shims; their state is R/state.
SHIMS=$(cd "$(dirname "$0")" && pwd)
STATE="$(dirname "$SHIMS")/state"

record_call() {
  printf '%s\n' "$*" >>"$STATE/calls"
  # The tool and the process group it was called from.
  printf '%s %s\n' "$1" "$(cut -d' ' -f5 "/proc/$$/stat")" >>"$STATE/groups"
}

# A test makes one call fail by creating state/fail/<key>; the switch is used up by that call.
fail_once() {
  if [ -e "$STATE/fail/$1" ]; then
    rm -f -- "$STATE/fail/$1"
    record_call "failing once: $1"
    echo "$1: failing as asked" >&2
    exit 1
  fi
}
