#!/bin/sh
# Runs a test in a private network namespace with only lo up, so nothing can gather or reach a real
# address. Skips (77) where a namespace cannot be made.
unshare -n true 2>/dev/null || exit 77
command -v ip >/dev/null 2>&1 || exit 77
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
