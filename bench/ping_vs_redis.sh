#!/usr/bin/env bash
# PING throughput of netloom_pong (the networking library alone) and of the
# full brindled server, each side by side with redis-server, measured by
# redis-benchmark on loopback at pipeline depths 1 and 16.
#
#   bench/ping_vs_redis.sh [--pong-only | --brindled-only] [BIN_DIR]
#
# BIN_DIR holds netloom_pong, brindled and libnetloom.so (default
# build/release/bin); this script builds nothing. A target whose executable
# is missing is skipped. Environment: BENCH_SECONDS (5: each run is sized
# from short calibration runs to last about this long), BENCH_ROUNDS (3:
# the targets take turns this many times and each reports its median),
# BENCH_CLIENTS (50), BENCH_THREADS (client threads; default nproc/2, at
# least 2). Every run is killed after 4 x BENCH_SECONDS + 30 s.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
want_pong=1
want_brindled=1
bin_dir=""
for arg in "$@"; do
  case "$arg" in
    --pong-only) want_brindled=0 ;;
    --brindled-only) want_pong=0 ;;
    -h | --help)
      # The comment block at the top.
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) bin_dir=$arg ;;
  esac
done
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_bin_dir "${bin_dir:-$root/build/release/bin}" || exit 2
bench_settings || exit 2
bench_have_tools || exit 0
((want_pong)) && [[ ! -x $bin_dir/netloom_pong ]] && {
  echo "note: no netloom_pong in $bin_dir; responder skipped" >&2
  want_pong=0
}
((want_brindled)) && [[ ! -x $bin_dir/brindled ]] && {
  echo "note: no brindled in $bin_dir; brindled skipped" >&2
  want_brindled=0
}

bench_begin
start_redis_server redis-server
if ((want_pong)); then
  if port=$(free_port); then
    next_log netloom_pong
    "$bin_dir/netloom_pong" "$port" </dev/null >"$log" 2>&1 &
    start_target netloom_pong "$port" $! "$log"
  else
    echo "note: no free port; responder skipped" >&2
  fi
fi
((want_brindled)) && start_brindled brindled

if [[ ${names[0]:-} != redis-server ]]; then
  echo "skipped: redis-server did not start" >&2
  exit 0
fi

echo "cores (nproc): $cores; load average at start: $(load)"
echo "client: redis-benchmark -t ping_mbulk -c $clients --threads $client_threads;" \
  "runs of about $seconds s; median of $rounds rounds"
header=$(printf '%-9s %14s' pipeline redis-server)
for ((i = 1; i < ${#names[@]}; ++i)); do
  header+=$(printf ' %14s %10s' "${names[i]}" "ratio")
done
echo "$header"
for pipeline in 1 16; do
  sizes=()
  for ((i = 0; i < ${#names[@]}; ++i)); do
    sizes+=("$(run_size "${ports[i]}" "$pipeline" -t ping_mbulk)")
  done
  # Taking turns spreads whatever else the machine is doing over all targets.
  declare -A runs=()
  for ((round = 0; round < rounds; ++round)); do
    for ((i = 0; i < ${#names[@]}; ++i)); do
      if ((sizes[i] > 0)); then
        runs[$i]+=" $(measure "${ports[i]}" "$pipeline" "${sizes[i]}" -t ping_mbulk)"
      fi
    done
  done
  results=()
  for ((i = 0; i < ${#names[@]}; ++i)); do
    # shellcheck disable=SC2086  # the runs are words on purpose
    results+=("$(median ${runs[$i]:-})")
  done
  unset runs
  row=$(printf '%-9s %14s' "$pipeline" "${results[0]}")
  for ((i = 1; i < ${#names[@]}; ++i)); do
    row+=$(printf ' %14s %10s' "${results[i]}" \
      "$(ratio "${results[i]}" "${results[0]}")")
  done
  echo "$row"
done
echo "(requests per second; ratio = target / redis-server;" \
  "load average at end: $(load))"
exit 0
