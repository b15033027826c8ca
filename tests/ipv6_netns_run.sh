#!/bin/sh
# Runs a test in a private network namespace whose loopback also holds a global (2001:db8::5) and a
# unique-local (fd00::5) IPv6 address, so source-address choices can be checked without a real network.
# Skips (77) where a namespace cannot be made.
unshare -n true 2>/dev/null || exit 77
command -v ip >/dev/null 2>&1 || exit 77
exec unshare -n sh -c 'ip link set lo up && ip -6 addr add 2001:db8::5/64 dev lo nodad &&
  ip -6 addr add fd00::5/64 dev lo nodad && exec "$0" "$@"' "$@"
