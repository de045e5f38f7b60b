#!/usr/bin/env bash
# The service and socket units as systemd reads them, offline (no systemd
# as PID 1 needed): systemd-analyze verify finds nothing to say about them in
# a root where /usr/sbin/kabhost is this build's, systemd-analyze security
# rates the service's exposure 2.0 or lower, and the socket units pass the
# ways in under exactly the names kabhost serve takes.
#
# usage: units_test.sh KABHOST UNIT_DIR   (exit 77: systemd-analyze missing)
set -uo pipefail

kabhost=$1
units=$2
analyze=$(command -v systemd-analyze) || { echo "systemd-analyze is missing: skipped"; exit 77; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/sbin" "$root/bin" "$root/usr/lib/systemd" "$root/etc/systemd/system"
# The ExecStart= binaries must exist in the root; a hard link where it can,
# the build's binary is large.
ln "$kabhost" "$root/usr/sbin/kabhost" 2>/dev/null || cp "$kabhost" "$root/usr/sbin/kabhost"
cp "$(type -P kill)" "$root/bin/kill"
# The targets the units order themselves after (network.target, sockets.target...).
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -e "$dir/sysinit.target" ]; then
    cp -a "$dir" "$root/usr/lib/systemd/"
    break
  fi
done
[ -e "$root/usr/lib/systemd/system/sysinit.target" ] || {
  echo "the system's own units are missing: skipped"
  exit 77
}
cp "$units"/*.service "$units"/*.socket "$root/etc/systemd/system/"
names=()
for unit in "$units"/*.service "$units"/*.socket; do
  names+=("/etc/systemd/system/$(basename "$unit")")
done

# Clean: no output at all. The man pages the units name are not in the
# root, so their lookup is left out.
said=$(cd "$root" && "$analyze" verify --man=no --root="$root" "${names[@]}" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze verify exits with $status"
[ -z "$said" ] || fail "systemd-analyze verify says:"$'\n'"$said"

report=$("$analyze" security --offline=true --root="$root" --no-pager kabhost.service 2>&1)
level=$(sed -n 's/.*Overall exposure level for kabhost.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$level" ]; then
  fail "no exposure level:"$'\n'"$report"
elif ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
  fail "exposure level $level is above 2.0:"$'\n'"$(grep '✗' <<<"$report")"
else
  echo "exposure level of kabhost.service: $level"
fi

# Each socket unit passes one way in to the service, under a name kabhost
# serve takes, and every way in has one.
passed=()
for unit in "$units"/*.socket; do
  name=$(sed -n 's/^FileDescriptorName=//p' "$unit")
  grep -qx 'Service=kabhost.service' "$unit" || fail "$(basename "$unit") starts another service"
  passed+=("$name")
done
got=$(printf '%s\n' "${passed[@]}" | sort | tr '\n' ' ')
[ "$got" = "ssh telnet web " ] || fail "the sockets are passed as: $got"

grep -qx 'Type=notify' "$units/kabhost.service" || fail "the service is not Type=notify"
exit $failed
