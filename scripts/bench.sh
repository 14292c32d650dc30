#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo, in build/), runs every one of them with --table, and
# writes the rows they print (| figure | ours | baseline | ratio | goal |) as one table into
# docs/performance.md between its markers, with the machine, the load it had and the date.
# Each benchmark's whole output goes to build/bench-logs/NAME.log.
# usage: scripts/bench.sh [--no-build] [NAME...]   (NAME: bench_deployed etc.; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TB_BENCH_BUILD:-build}
doc=docs/performance.md
begin='<!-- bench-table:begin -->'
end='<!-- bench-table:end -->'

if [ "${1:-}" = "--no-build" ]; then
  shift
else
  scripts/install-deps.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTB_BUILD_BENCH=ON >/dev/null
  # Other work shares the machine: half its cores, at most 8.
  jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 1 ] || jobs=1; [ "$jobs" -le 8 ] || jobs=8
  cmake --build "$build_dir" -j "$jobs"
fi

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build_dir"/bench/bench_*; do
    [ -x "$exe" ] && [ -f "$exe" ] && names+=("$(basename "$exe")")
  done
fi
[ ${#names[@]} -gt 0 ] || { echo "no benchmarks in $build_dir/bench" >&2; exit 1; }

mkdir -p "$build_dir/bench-logs"
rows=$(mktemp)
trap 'rm -f "$rows" "$rows.table"' EXIT
failed=0
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
for name in "${names[@]}"; do
  exe="$build_dir/bench/$name"
  log="$build_dir/bench-logs/$name.log"
  echo "== $name"
  began=$(date +%s)
  rc=0
  timeout "${TB_BENCH_TIMEOUT:-1200}" "$exe" --table >"$log" 2>&1 || rc=$?
  table=$(grep -E '^\| ' "$log" | grep -vE '^\| figure \|' || true)
  echo "| **$name** | | | | |" >>"$rows"
  if [ -n "$table" ]; then echo "$table" >>"$rows"; echo "$table"; fi
  if [ $rc -ne 0 ]; then
    echo "| $name did not finish (exit $rc; see $log) | | | | |" >>"$rows"
    echo "$name exited with $rc; its output is in $log" >&2
    failed=1
  elif [ -z "$table" ]; then
    echo "| $name printed no table rows | | | | |" >>"$rows"
  fi
  echo "$name took $(( $(date +%s) - began )) s"
done
took=$(( $(date +%s) - started ))
echo "the benchmarks took $took s"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//' || true)
{
  echo "$begin"
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on ${cpu:-an unknown CPU}, $(nproc) cores (nproc),"
  echo "load average $load_at_start at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown);"
  echo "the benchmarks took $(( took / 60 )) min $(( took % 60 )) s."
  echo "Each figure: median of 3 repetitions (lowest-highest); each ratio is taken within a repetition."
  echo
  echo "| figure | ours | baseline | ratio | goal |"
  echo "|---|---|---|---|---|"
  cat "$rows"
  echo "$end"
} >"$rows.table"
if grep -qF "$begin" "$doc" && grep -qF "$end" "$doc"; then
  awk -v begin="$begin" -v end="$end" -v table="$rows.table" '
    $0 == begin { while ((getline line < table) > 0) print line; skip = 1; next }
    $0 == end { skip = 0; next }
    !skip { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
else
  { echo; cat "$rows.table"; } >>"$doc"
fi
rm -f "$rows.table"
echo "docs/performance.md updated"
exit $failed
