#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build,
# then ASan+UBSan and TSan builds, then each fuzz target for a bounded time.
# Exits non-zero if anything failed.
#   BRINDLED_QUICK=1   release tests only
#   FUZZ_SECONDS=N     time per fuzz target (default 60)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
passed=0
failed=0

stage() {  # stage NAME COMMAND...
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "=== $name FAILED"
    failed=$((failed + 1))
  fi
}

suite() {  # suite BUILD_DIR CMAKE_ARGS...
  local dir=$1
  shift
  "$root/scripts/setup.sh" "$dir" -DBRINDLED_TESTS=ON "$@" &&
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

fuzz_all() {
  local dir=$root/build/fuzz seconds=${FUZZ_SECONDS:-60} pids=() rc=0
  "$root/scripts/setup.sh" "$dir" -DBRINDLED_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return 1
  for bin in "$dir"/bin/*_fuzzer; do
    [ -x "$bin" ] || continue
    local name work seeds=()
    name=$(basename "$bin" _fuzzer)
    work=$dir/corpus-$name
    mkdir -p "$work"
    # New inputs go to the scratch corpus; the committed seeds stay as they are.
    [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
    local dict=()
    [ -f "$root/fuzz/$name.dict" ] && dict=("-dict=$root/fuzz/$name.dict")
    echo "fuzzing $name for ${seconds}s"
    (cd "$dir" && "$bin" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 "${dict[@]}" "$work" "${seeds[@]}" >"$dir/$name.log" 2>&1) &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    if ! wait "${entry%%:*}"; then
      echo "fuzz target ${entry#*:} failed:"
      tail -40 "$dir/${entry#*:}.log"
      rc=1
    fi
  done
  return $rc
}

stage release suite "$root/build/release"
if [ -z "${BRINDLED_QUICK:-}" ]; then
  stage asan suite "$root/build/asan" -DBRINDLED_SANITIZE=address \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  stage tsan suite "$root/build/tsan" -DBRINDLED_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  stage fuzz fuzz_all
fi

echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
