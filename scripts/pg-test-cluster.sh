#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests, in a temporary folder, listening only on a Unix
# socket in that folder, with password authentication (scram-sha-256) for the role the nodes
# use. As root (CI) it is a cluster of postgresql-common's (pg_createcluster, pg_ctlcluster,
# pg_dropcluster: run by the user postgres, with its data in the folder and its configuration
# under /etc/postgresql while it lives); as any other user, who cannot make those, initdb and
# pg_ctl run it as that user.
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
version=$(ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -n 1)
bindir=/usr/lib/postgresql/$version/bin
[ -n "$version" ] && [ -x "$bindir/pg_ctl" ] ||
  { echo "pg-test-cluster: no PostgreSQL server found (install postgresql)" >&2; exit 1; }
common=0
[ "$(id -u)" -eq 0 ] && command -v pg_createcluster >/dev/null && common=1
# postgresql-common names clusters; the folder's path makes this one's unique.
cluster=tb-test-$(realpath -m "$dir" | sha256sum | cut -c1-16)
initdb_options=(-U trustbus --auth-local=scram-sha-256 --auth-host=reject -E UTF8)
server_options=(listen_addresses= max_connections=200 fsync=on)

pg_ctl_() { "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 "$@"; }

case $cmd in
start)
  [ -e "$dir" ] && { echo "pg-test-cluster: $dir exists" >&2; exit 1; }
  mkdir -p "$dir"
  openssl rand -hex 16 >"$dir/password"
  chmod 600 "$dir/password"
  if [ $common -eq 1 ]; then
    # Tests connect as root to a socket in a folder only postgres may write: the folder gets
    # search permission for all, the data folder stays private.
    chown postgres "$dir" "$dir/password"
    chmod 711 "$dir"
    # The default port: with no TCP listener it only names the socket file in the folder.
    # A start that fails leaves no cluster registered behind it.
    failed() { cat "$1" >&2; pg_dropcluster --stop "$version" "$cluster" >/dev/null 2>&1 || true; exit 1; }
    pg_createcluster --quiet -p 5432 -d "$dir/data" -s "$dir" -l "$dir/server.log" --start-conf=manual \
      "$version" "$cluster" -- "${initdb_options[@]}" --pwfile="$dir/password" \
      >"$dir/initdb.log" 2>&1 || failed "$dir/initdb.log"
    for o in "${server_options[@]}"; do
      pg_conftool "$version" "$cluster" set "${o%%=*}" "${o#*=}" >>"$dir/initdb.log" 2>&1 || failed "$dir/initdb.log"
    done
    # pg_ctlcluster's checks after the start connect as postgres, which this cluster does not
    # know (its superuser is trustbus): their warning is noise, a failed start is not.
    pg_ctlcluster "$version" "$cluster" start >"$dir/start.log" 2>&1 || failed "$dir/start.log"
    # initdb (as postgres) has read it; from here on it is the tests' own, as a node's password
    # file must be (owner-only, the node's user).
    chown root "$dir/password"
  else
    chmod 700 "$dir"
    "$bindir/initdb" -D "$dir/data" "${initdb_options[@]}" --pwfile="$dir/password" >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    options=""
    for o in "${server_options[@]}"; do options+=" -c ${o%%=*}='${o#*=}'"; done
    pg_ctl_ -o "$options -c unix_socket_directories='$dir'" start >/dev/null
  fi
  echo "export TB_TEST_PG='host=$dir user=trustbus dbname=postgres'"
  echo "export TB_TEST_PG_PASSWORD_FILE='$dir/password'"
  ;;
restart)
  if [ $common -eq 1 ]; then
    pg_ctlcluster -m fast "$version" "$cluster" restart >"$dir/start.log" 2>&1 || { cat "$dir/start.log" >&2; exit 1; }
  else
    pg_ctl_ -m fast restart >/dev/null
  fi
  ;;
stop)
  if [ $common -eq 1 ]; then
    pg_dropcluster --stop "$version" "$cluster" 2>/dev/null || true
  elif [ -d "$dir/data" ]; then
    pg_ctl_ -m fast stop >/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "pg-test-cluster: unknown command $cmd" >&2
  exit 1
  ;;
esac
