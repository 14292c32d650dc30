#!/usr/bin/env bash
# Runs docs/operator.md's road as printed, on one host, without touching the host: run it as
# root inside new mount, network, IPC and process namespaces (`unshare --mount --net --ipc
# --pid --fork --mount-proc`), where /etc, /var and /usr/local are overlays whose changes live in a tmpfs and
# /run is a fresh tmpfs; the network is a loopback of its own, and every process started ends
# with the namespace. systemctl and sudo are the shims beside this script: systemd does not run
# here, and a real sudo's secure_path would not find the systemctl shim.
#
#   guide_road.sh SOURCE_DIR BUILD_DIR WORK_DIR
#
# Every `sh` block of the guide runs, in order, in one shell with `set -eu -o pipefail`, in
# WORK_DIR/road, where `build` is BUILD_DIR (the block `sh build` made it: it is not run) and
# standard input holds the password the guide signs on with. Prints each command and its output;
# exits with the road's status. Then it prints, after "== after the road", what the test checks.
set -euo pipefail
src=$1 build=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)

# What the road changes stays in the namespace. Where the machine does not allow it (a
# container without the right to mount), exit 77: the test is skipped, saying so.
cannot() { echo "guide_road: $*" >&2; exit 77; }
mount --make-rprivate / || cannot "cannot make the mounts private"
mkdir -p "$work/overlay"
mount -t tmpfs tmpfs "$work/overlay" || cannot "cannot mount a tmpfs"
for d in etc var usr/local; do
  mkdir -p "$work/overlay/$d/upper" "$work/overlay/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/overlay/$d/upper,workdir=$work/overlay/$d/work" "/$d" ||
    cannot "cannot lay an overlay over /$d"
done
mount -t tmpfs -o mode=0755 tmpfs /run || cannot "cannot mount a tmpfs on /run"
ip link set lo up || cannot "cannot bring up the namespace's loopback"

# The machine's PostgreSQL, as Debian's package leaves it running: here one cluster of its own
# on the default port and socket (postgresql-common's tools), and no other that the tools
# could pick (the host's, the tests' private ones: their configurations vanish in the overlay).
pg_version=$(ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -n 1)
[ -n "$pg_version" ] || cannot "no PostgreSQL server is installed (scripts/install-deps.sh installs it)"
rm -rf /etc/postgresql/*
pg_createcluster -p 5432 "$pg_version" guide-road --start >"$work/pg_createcluster.log" 2>&1 ||
  { cat "$work/pg_createcluster.log" >&2; exit 1; }

mkdir -p "$work/shims"
cp "$here/shims/systemctl" "$here/shims/sudo" "$work/shims/"
export PATH="$work/shims:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The road: every block fenced ```sh, as printed.
mkdir -p "$work/road"
ln -sfn "$build" "$work/road/build"
{
  echo 'set -eu -o pipefail'
  echo 'set -x'
  awk '/^```/ { if (in_block) { in_block = 0; next } if ($0 == "```sh") { in_block = 1; next } }
       in_block { print }' "$src/docs/operator.md"
} >"$work/road.sh"
# Each `login` takes one line (trustbusctl leaves the rest of standard input alone).
for _ in $(seq 16); do printf '%s\n' 'alice-password'; done >"$work/password"

status=0
(cd "$work/road" && bash "$work/road.sh" <"$work/password") 2>&1 || status=$?
echo "== road status $status"

echo "== after the road"
# The last step started a server again: its clients redial within their back-off (2 s).
for _ in $(seq 100); do
  linked=1
  for c in /run/trustbus/client-*/control.sock; do
    [ "$(trustbusctl --socket "$c" status | jq .connected)" = 2 ] || linked=0
  done
  [ $linked -eq 1 ] && break
  sleep 0.1
done
for s in /run/trustbus/*/control.sock; do
  node=$(basename "$(dirname "$s")")
  echo "-- $node status"
  trustbusctl --node "$(dirname "$s")" status || true
done
if [ -S /run/trustbus/server-a/control.sock ]; then
  echo "-- server-a nodes"
  trustbusctl --node /run/trustbus/server-a nodes --json || true
fi
for log in /run/fake-systemd/*.log; do
  echo "-- $log"
  tail -n 40 "$log"
done
for f in /run/fake-systemd/*.pid; do
  [ -e "$f" ] || continue
  u=$(basename "$f" .pid)
  systemctl stop "$u" || true
done
exit $status
