#!/usr/bin/env bash
# Sets everything up and runs the tests: installs missing packages, builds, runs CTest; then
# the host library under clang's lock analysis, the whole suite again under ASan+UBSan, the
# runtime's tests under TSan, and each libFuzzer target for a short while (frame decoding,
# JSON loading, command texts). Every build treats warnings as errors. A private PostgreSQL
# cluster runs meanwhile for the tests of servers sharing one store. Each stage builds only
# what it runs: no benchmarks (scripts/bench.sh builds and runs those).
#   --quick   the plain build and its tests only
#   --clean   remove the build folders this script made once it is done (pass or fail)
# TB_JOBS sets the build's and CTest's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0 clean=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --clean) clean=1 ;;
    *) echo "usage: scripts/test.sh [--quick] [--clean]" >&2; exit 2 ;;
  esac
done
jobs=${TB_JOBS:-$(nproc)}

scripts/install-deps.sh

# The tests of several servers on one store use a private PostgreSQL cluster (a temporary
# folder, a Unix socket), the same for every stage, stopped on exit.
pg_dir=$(mktemp -u "${TMPDIR:-/tmp}/trustbus-pg.XXXXXX")
made=()
finish() {
  scripts/pg-test-cluster.sh stop "$pg_dir"
  if [ $clean -eq 1 ] && [ ${#made[@]} -gt 0 ]; then
    echo "== removing ${made[*]}"
    rm -rf "${made[@]}"
  fi
}
trap finish EXIT
eval "$(scripts/pg-test-cluster.sh start "$pg_dir")"
started=$(date +%s)

build() {  # build DIR TARGETS [cmake args...]  (TARGETS: "all" or a space-separated list)
  local dir=$1 targets=$2; shift 2
  made+=("$dir")
  cmake -S . -B "$dir" -G Ninja -DTB_BUILD_BENCH=OFF -DTB_WERROR=ON "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets
}

echo "== plain build"
build build all -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

if [ $quick -eq 0 ]; then
  # The locking contracts (common/thread_annotations.h) are checked by clang alone; the host
  # library holds every lock, so building it is the whole check.
  echo "== clang build (host library, -Werror=thread-safety)"
  CC=clang CXX=clang++ build build-clang trustbus_host -DCMAKE_BUILD_TYPE=Debug -DTB_BUILD_TESTS=OFF

  echo "== ASan + UBSan build"
  build build-asan all -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=address
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

  echo "== TSan build (runtime tests)"
  build build-tsan runtime_tests -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(Formats|Text|Crypto|Message|Store|SharedStore|Frame|Loading|Routing|RunToCompletion|Wire|ParallelVerifiers|Journal|LogBuffers)'

  echo "== libFuzzer targets"
  CC=clang CXX=clang++ build build-fuzz "fuzz_wire fuzz_json fuzz_command_text fuzz_event_log fuzz_ima_list fuzz_policy" -DCMAKE_BUILD_TYPE=Debug -DTB_SANITIZE=address -DTB_FUZZ=ON \
    -DTB_BUILD_TESTS=OFF
  mkdir -p build-fuzz/corpus
  for target in fuzz_wire fuzz_json fuzz_command_text fuzz_event_log fuzz_ima_list fuzz_policy; do
    mkdir -p "build-fuzz/corpus/$target"
    log="build-fuzz/$target.log"
    if ! ASAN_OPTIONS=detect_leaks=0 "build-fuzz/tests/fuzz/$target" -max_total_time="${TB_FUZZ_SECONDS:-20}" \
         -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus/$target" >"$log" 2>&1; then
      cat "$log"
      echo "$target found a fault; the input is in build-fuzz/"
      exit 1
    fi
    echo "$target: $(tail -n 1 "$log")"
  done
fi
echo "== done in $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s"
