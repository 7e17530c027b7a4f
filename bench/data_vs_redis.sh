#!/usr/bin/env bash
# The data commands of brindled side by side with redis-server, on loopback:
# SET and GET (redis-benchmark -t set / -t get, values of 16 bytes and
# 1 KiB, random keys over a keyspace), a LOCK/UNLOCK pair, each at pipeline
# depths 1 and 16; then the resident memory per key of both servers after
# one million keys with 100-byte values.
#
#   bench/data_vs_redis.sh [--throughput-only | --memory-only] [BIN_DIR]
#
# BIN_DIR holds brindled and libnetloom.so (default build/release/bin); this
# script builds nothing. Environment: BENCH_SECONDS (5: each run is sized
# from short calibration runs to last about this long), BENCH_ROUNDS (3:
# the servers take turns this many times and each reports its median),
# BENCH_CLIENTS (50), BENCH_THREADS (client threads; default nproc/2, at
# least 2), BENCH_KEYSPACE (100000: -r of redis-benchmark), BENCH_KEYS
# (1000000: keys loaded for the memory figure), BENCH_WINDOW (10000:
# requests the load sends before it reads their replies), BENCH_BRINDLED_INI
# (more Key=value words for brindled's [setting] section, e.g.
# RespLogMaxSize=4000000). Every benchmark run is killed after
# 4 x BENCH_SECONDS + 30 s, each window of the load after 60 s.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
want_throughput=1
want_memory=1
bin_dir=""
for arg in "$@"; do
  case "$arg" in
    --throughput-only) want_memory=0 ;;
    --memory-only) want_throughput=0 ;;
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
keyspace=${BENCH_KEYSPACE:-100000}
key_count=${BENCH_KEYS:-1000000}
load_window=${BENCH_WINDOW:-10000}
for value in "$keyspace" "$key_count" "$load_window"; do
  [[ $value =~ ^[1-9][0-9]{0,7}$ ]] || {
    echo "BENCH_KEYSPACE, BENCH_KEYS and BENCH_WINDOW are whole numbers from 1 to 99999999" >&2
    exit 2
  }
done
bench_have_tools || exit 0
[[ -x $bin_dir/brindled ]] || {
  echo "skipped: no brindled in $bin_dir (build the brindled target)" >&2
  exit 0
}

# No sweeper: its wake-ups would only add noise; the runs below set no
# expiry that falls due while they last.
brindled_settings=(IntervalDelExpire=0)
for setting in ${BENCH_BRINDLED_INI:-}; do
  [[ $setting =~ ^[A-Za-z]+=[^=]*$ ]] || {
    echo "BENCH_BRINDLED_INI holds Key=value words for [setting]" >&2
    exit 2
  }
  brindled_settings+=("$setting")
done

# Starts redis-server and brindled as targets 0 and 1; returns 1 after a
# note when either does not answer.
start_pair() {
  start_redis_server redis-server && start_brindled brindled "${brindled_settings[@]}" &&
    return 0
  echo "skipped: the servers did not both start" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

memory_per_key() {
  local i before after size start elapsed
  local -a per_key=()
  echo
  echo "memory: $key_count keys key:0.. with 100-byte values, loaded through one" \
    "connection in windows of $load_window; (VmRSS after - VmRSS at start) / DBSIZE"
  start_pair || return
  printf '%-13s %12s %12s %10s %11s %12s\n' server "RSS start" "RSS loaded" DBSIZE \
    "load s" bytes/key
  for i in 0 1; do
    before=$(rss_kib "${target_pids[i]}")
    start=$(date +%s.%N)
    load_keys "${ports[i]}" "$key_count" >/dev/null
    elapsed=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
    after=$(rss_kib "${target_pids[i]}")
    target_alive "$i" || true
    size=$(dbsize "${ports[i]}")
    if [[ -n $before && -n $after && $size =~ ^[1-9] ]]; then
      per_key+=("$(awk -v a="$after" -v b="$before" -v n="$size" \
        'BEGIN { printf "%.1f", (a - b) * 1024 / n }')")
    else
      per_key+=("-")
    fi
    printf '%-13s %9s KiB %9s KiB %10s %11s %12s\n' "${names[i]}" "${before:--}" \
      "${after:--}" "$size" "$elapsed" "${per_key[i]}"
    [[ $size == "$key_count" ]] ||
      echo "note: ${names[i]} holds $size keys, not $key_count" >&2
  done
  local r
  r=$(ratio "${per_key[1]}" "${per_key[0]}")
  echo "bytes per key brindled / redis-server: $r$(verdict "$r" 1.5 max)"
  stop_targets
}

# The cases, index by index. Cases of one group run back to back on one
# server in every round (SET fills the keyspace that GET reads; UNLOCK
# releases what LOCK took); a group whose prep is "flush" starts every run
# of the group from an empty server.
case_label=() case_pipeline=() case_goal=() case_ours=() case_peer=()
group_cases=() group_prep=()
add_case() {
  case_label+=("$1") case_pipeline+=("$2") case_goal+=("$3")
  case_ours+=("$4") case_peer+=("$5")
}
lock_key="lk:__rand_int__"
for pipeline in 1 16; do
  goal=$([[ $pipeline == 1 ]] && echo 2.0 || echo 1.0)
  for size in 16 1024; do
    first=${#case_label[@]}
    for command in SET GET; do
      test=$(tr '[:upper:]' '[:lower:]' <<<"$command")
      add_case "$(printf '%-6s %4s B  pipeline %-2s' "$command" "$size" "$pipeline")" \
        "$pipeline" "$goal" "-t $test -d $size" "-t $test -d $size"
    done
    group_cases+=("$first $((first + 1))") group_prep+=(none)
  done
  first=${#case_label[@]}
  add_case "$(printf '%-6s %6s  pipeline %-2s' 'LOCK*' '' "$pipeline")" "$pipeline" "" \
    "LOCK $lock_key owner EX 10" "SET $lock_key owner NX EX 10"
  add_case "$(printf '%-7s %5s  pipeline %-2s' 'UNLOCK*' '' "$pipeline")" "$pipeline" "" \
    "UNLOCK $lock_key owner" "DEL $lock_key"
  group_cases+=("$first $((first + 1))") group_prep+=(flush)
done

# The arguments of case c for target i (0 redis-server, 1 brindled).
# Options come first: redis-benchmark takes the rest as the command to send.
case_args() { (($2 == 0)) && echo "-r $keyspace ${case_peer[$1]}" ||
  echo "-r $keyspace ${case_ours[$1]}"; }

prep() {
  [[ $1 == flush ]] && timeout 30 redis-cli -h 127.0.0.1 -p "$2" flushall >/dev/null 2>&1
  return 0
}

# Sizes, then rounds in turns, then one row per case of group g.
measure_group() {
  local g=$1 i c round prep_kind=${group_prep[$1]}
  local -a members
  read -ra members <<<"${group_cases[g]}"
  declare -A size=() runs=()
  for i in 0 1; do
    target_alive "$i" || continue
    prep "$prep_kind" "${ports[i]}"
    for c in "${members[@]}"; do
      # shellcheck disable=SC2046  # the arguments are words on purpose
      size[$i,$c]=$(run_size "${ports[i]}" "${case_pipeline[c]}" $(case_args "$c" "$i"))
    done
  done
  # Taking turns spreads whatever else the machine is doing over both.
  for ((round = 0; round < rounds; ++round)); do
    for i in 0 1; do
      target_alive "$i" || continue
      prep "$prep_kind" "${ports[i]}"
      for c in "${members[@]}"; do
        ((${size[$i,$c]:-0} > 0)) || continue
        # shellcheck disable=SC2046
        runs[$i,$c]+=" $(measure "${ports[i]}" "${case_pipeline[c]}" "${size[$i,$c]}" \
          $(case_args "$c" "$i"))"
      done
    done
  done
  local peer ours r
  for c in "${members[@]}"; do
    # shellcheck disable=SC2086  # the runs are words on purpose
    peer=$(median ${runs[0,$c]:-})
    # shellcheck disable=SC2086
    ours=$(median ${runs[1,$c]:-})
    r=$(ratio "$ours" "$peer")
    printf '%-28s %14s %14s %8s%s\n' "${case_label[c]}" "$peer" "$ours" "$r" \
      "$(verdict "$r" "${case_goal[c]}" min)"
  done
}

throughput() {
  local g
  echo
  echo "client: redis-benchmark -c $clients --threads $client_threads -r $keyspace;" \
    "runs of about $seconds s; median of $rounds rounds"
  start_pair || return
  printf '%-28s %14s %14s %8s\n' case redis-server brindled ratio
  for ((g = 0; g < ${#group_cases[@]}; ++g)); do
    measure_group "$g"
  done
  echo "(requests per second; ratio = brindled / redis-server; - for no figure)"
  echo "* redis-server has no LOCK or UNLOCK; it runs SET $lock_key owner NX EX 10" \
    "and DEL $lock_key instead (DEL does not compare the owner)."
  echo "  Each round starts the pair from an empty server: LOCK then UNLOCK."
  stop_targets
}

bench_begin
echo "cores (nproc): $cores; load average at start: $(load)"
echo "brindled.ini: Port and ${brindled_settings[*]}"
((want_memory)) && memory_per_key
((want_throughput)) && throughput
echo
echo "load average at end: $(load)"
exit 0
