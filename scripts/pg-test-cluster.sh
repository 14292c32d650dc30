#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests: initdb in a temporary folder, owned and run by
# a non-root user (PostgreSQL refuses to run as root), listening only on a Unix socket in
# that folder, password authentication (scram-sha-256) for the role the nodes use.
#
#   pg-test-cluster.sh start DIR     makes DIR (must not exist) and starts the cluster; prints
#                                    the environment lines the tests read (TB_TEST_PG...)
#   pg-test-cluster.sh restart DIR   restarts it (fast shutdown: clients see their sessions cut)
#   pg-test-cluster.sh stop DIR      stops it and removes DIR
#
# scripts/test.sh starts one per run with `eval "$(scripts/pg-test-cluster.sh start DIR)"` and
# stops it on exit.
set -euo pipefail
cmd=${1:?start, restart or stop}
dir=${2:?folder}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/pg_ctl" ] || { echo "pg-test-cluster: no PostgreSQL server found (install postgresql)" >&2; exit 1; }

# Who runs the server: the caller when not root, else `nobody`.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

pg_ctl_() { as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 "$@"; }

case $cmd in
start)
  [ -e "$dir" ] && { echo "pg-test-cluster: $dir exists" >&2; exit 1; }
  mkdir -p "$dir"
  openssl rand -hex 16 >"$dir/password"
  [ "$(id -u)" -eq 0 ] && chown nobody "$dir" "$dir/password"
  chmod 700 "$dir"
  chmod 600 "$dir/password"
  as_owner "$bindir/initdb" -D "$dir/data" -U trustbus --pwfile="$dir/password" \
    --auth-local=scram-sha-256 --auth-host=reject -E UTF8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  # Tests connect as root to a socket in a folder only `nobody` may enter: the socket folder
  # gets search permission for all, the data folder stays private.
  chmod 711 "$dir"
  pg_ctl_ -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=200 -c fsync=on" \
    start >/dev/null
  echo "export TB_TEST_PG='host=$dir user=trustbus dbname=postgres'"
  echo "export TB_TEST_PG_PASSWORD_FILE='$dir/password'"
  ;;
restart)
  pg_ctl_ -m fast restart >/dev/null
  ;;
stop)
  [ -d "$dir/data" ] && pg_ctl_ -m fast stop >/dev/null || true
  rm -rf "$dir"
  ;;
*)
  echo "pg-test-cluster: unknown command $cmd" >&2
  exit 1
  ;;
esac
