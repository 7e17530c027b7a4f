#!/usr/bin/env bash
# The data commands of brindled side by side with redis-server, on loopback:
# requests per second, p99 latency and CPU time per request of SET and GET
# (values of 16 bytes and 1 KiB, random keys over a keyspace) and of LOCK
# against SET NX EX, each at pipeline depths 1 and 16, of GET with many
# clients and of SET and GET through one connection at pipeline 100; the
# resident memory per key of both after one million keys with 100-byte
# values; brindled's SET and GET at pipeline 16 against its Shards and
# IoThreads settings. Each part ends with its goals and whether they are
# met.
#
#   bench/data_vs_redis.sh [--two-cores] [--deferred-snapshots]
#                          [--throughput-only | --memory-only |
#                          --scaling-only] [BIN_DIR]
#
# brindled runs at its defaults but for IntervalDelExpire=0 (no sweeper),
# in every part: the figures users get, the snapshots its command log's size
# triggers included, and the goals are set for these. The throughput part
# has two peers taking turns with it: redis-server without persistence (the
# goals' peer) and redis-server --appendonly yes --appendfsync everysec,
# whose durability is the closest to brindled's command log (its ratio is
# shown beside, without a goal). --deferred-snapshots adds
# RespLogMaxSize=4000000 (about 4 GB of log before a snapshot; the same as
# BENCH_BRINDLED_INI=RespLogMaxSize=4000000), which keeps the snapshots out
# of the runs: the cost of the store and the network alone.
#
# --two-cores pins the servers and redis-benchmark to CPUs BENCH_PIN (0,1)
# and runs the throughput part (or the one part asked for) with its own goal.
# BIN_DIR holds brindled and libnetloom.so (default build/release/bin); this
# script builds nothing. Environment: BENCH_SECONDS (4: each run is sized
# from short calibration runs to last about this long), BENCH_ROUNDS (3:
# the servers take turns this many times and each reports its median),
# BENCH_CLIENTS (50), BENCH_MANY_CLIENTS (500: clients of the many-client
# GET), BENCH_THREADS (client threads; default half the cores, at least 2),
# BENCH_KEYSPACE (100000: -r of redis-benchmark), BENCH_KEYS (1000000: keys
# loaded for the memory figure), BENCH_WINDOW (10000: requests the load
# sends before it reads their replies), BENCH_BRINDLED_INI (Key=value words
# for brindled's [setting] section, replacing the script's own of the same
# key), BENCH_SCALE_SHARDS ("1 4 16 64"), BENCH_SCALE_IO ("1 2 4 8 0"),
# BENCH_SCALE_SECONDS (3) and BENCH_SCALE_ROUNDS (2) for the scaling part.
# Every benchmark run is killed after 4 x BENCH_SECONDS + 30 s, each window
# of the load after 60 s. Before every run of a case of 1 KiB values the
# dirty page cache is written back (sync), so that a case does not pay for
# the writeback of the one before.
#
# At the defaults a whole run takes about 13 minutes on 15 cores
# (throughput about 7, memory under 1, scaling about 5; each part prints its
# time), --two-cores about 8.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
only=""
two_cores=0
deferred=0
bin_dir=""
for arg in "$@"; do
  case "$arg" in
    --throughput-only) only=throughput ;;
    --memory-only) only=memory ;;
    --scaling-only) only=scaling ;;
    --two-cores) two_cores=1 ;;
    --deferred-snapshots) deferred=1 ;;
    -h | --help)
      # The comment block at the top.
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) bin_dir=$arg ;;
  esac
done
want_throughput=1 want_memory=1 want_scaling=1
if [[ -n $only ]]; then
  want_throughput=0 want_memory=0 want_scaling=0
  declare "want_$only=1"
elif ((two_cores)); then
  # Memory per key does not depend on the cores, and the scaling table is
  # about many of them.
  want_memory=0 want_scaling=0
fi
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_bin_dir "${bin_dir:-$root/build/release/bin}" || exit 2
pin_cpus=${BENCH_PIN:-0,1}
if ((two_cores)); then
  bench_pin "$pin_cpus" || exit 2
fi
# Runs of 4 s keep a whole run near a quarter of an hour.
BENCH_SECONDS=${BENCH_SECONDS:-4}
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
many_clients=${BENCH_MANY_CLIENTS:-500}
scale_seconds=${BENCH_SCALE_SECONDS:-3}
scale_rounds=${BENCH_SCALE_ROUNDS:-2}
for value in "$many_clients" "$scale_seconds" "$scale_rounds"; do
  [[ $value =~ ^[1-9][0-9]{0,3}$ ]] || {
    echo "BENCH_MANY_CLIENTS, BENCH_SCALE_SECONDS and BENCH_SCALE_ROUNDS are whole" \
      "numbers from 1 to 9999" >&2
    exit 2
  }
done
read -ra scale_shards <<<"${BENCH_SCALE_SHARDS:-1 4 16 64}"
read -ra scale_io <<<"${BENCH_SCALE_IO:-1 2 4 8 0}"
for value in "${scale_shards[@]}"; do
  if [[ ! $value =~ ^[1-9][0-9]?$ ]] || ((value > 64)); then
    echo "BENCH_SCALE_SHARDS holds shard counts from 1 to 64" >&2
    exit 2
  fi
done
for value in "${scale_io[@]}"; do
  [[ $value =~ ^(0|[1-9][0-9]{0,2})$ ]] || {
    echo "BENCH_SCALE_IO holds I/O thread counts from 0 to 999" >&2
    exit 2
  }
done
((${#scale_shards[@]} && ${#scale_io[@]})) || {
  echo "BENCH_SCALE_SHARDS and BENCH_SCALE_IO each need one count at least" >&2
  exit 2
}
bench_have_tools || exit 0
[[ -x $bin_dir/brindled ]] || {
  echo "skipped: no brindled in $bin_dir (build the brindled target)" >&2
  exit 0
}
hz=$(getconf CLK_TCK)

# KEY=VALUE words with later ones replacing earlier ones of the same key
# (keys match in any letter case, as brindled.ini's do); the result is in
# merged.
merge_settings() {
  local word key i
  merged=()
  for word in "$@"; do
    key=${word%%=*}
    for i in "${!merged[@]}"; do
      [[ ${merged[i],,} == "${key,,}="* ]] && unset 'merged[i]'
    done
    merged+=("$word")
  done
  merged=("${merged[@]}")
}

# No sweeper: its wake-ups would only add noise; the runs below set no
# expiry that falls due while they last. Otherwise the defaults; with
# --deferred-snapshots a log limit of about 4 GB keeps size-triggered
# snapshots out of the runs.
brindled_settings=(IntervalDelExpire=0)
((deferred)) && brindled_settings+=(RespLogMaxSize=4000000)
for setting in ${BENCH_BRINDLED_INI:-}; do
  [[ $setting =~ ^[A-Za-z]+=[^=]*$ ]] || {
    echo "BENCH_BRINDLED_INI holds Key=value words for [setting]" >&2
    exit 2
  }
  brindled_settings+=("$setting")
done
merge_settings "${brindled_settings[@]}"
brindled_settings=("${merged[@]}")

# Starts redis-server and brindled as targets 0 and 1; returns 1 after a
# note when either does not answer.
start_pair() {
  start_redis_server redis-server && start_brindled brindled "${brindled_settings[@]}" &&
    return 0
  echo "skipped: the servers did not both start" >&2
  return 1
}

# start_pair, then redis-server with its append-only file written every
# request and synced every second, in a directory of its own, as target 2.
start_trio() {
  start_pair || return 1
  mkdir -p "$work/redis-aof"
  start_redis_server redis-aof --dir "$work/redis-aof" --appendonly yes \
    --appendfsync everysec && return 0
  echo "skipped: redis-server --appendonly yes did not start" >&2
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
  echo "goal: bytes per key brindled / redis-server: $r$(verdict "$r" 1.5 max)"
  stop_targets
}

# The cases, index by index, in the order of the table. Cases of one group
# run back to back on one server in every round (SET fills the keyspace that
# the GETs read); a group whose prep is "flush" starts every run of the
# group from an empty server, so that each LOCK run finds the same empty
# keyspace. case_threads are redis-benchmark's client threads, case_sync 1
# for the cases of 1 KiB values.
case_label=() case_pipeline=() case_clients=() case_ours=() case_peer=()
case_threads=() case_sync=()
group_cases=() group_prep=()
add_case() {
  case_label+=("$1") case_pipeline+=("$2") case_clients+=("$3")
  case_ours+=("$4") case_peer+=("$5") case_threads+=("${6:-$client_threads}")
  case_sync+=("$([[ $4 == *"-d 1024"* ]] && echo 1 || echo 0)")
}
lock_key="lk:__rand_int__"
for pipeline in 1 16; do
  for size in 16 1024; do
    for command in SET GET; do
      test=$(tr '[:upper:]' '[:lower:]' <<<"$command")
      add_case "$command $([[ $size == 16 ]] && echo '16 B' || echo '1 KiB'), pipeline $pipeline" \
        "$pipeline" "$clients" "-t $test -d $size" "-t $test -d $size"
    done
  done
done
for pipeline in 1 16; do
  add_case "LOCK*, pipeline $pipeline" "$pipeline" "$clients" "LOCK $lock_key owner EX 10" \
    "SET $lock_key owner NX EX 10"
done
add_case "GET 16 B, $many_clients clients" 1 "$many_clients" "-t get -d 16" "-t get -d 16"
# One connection from one client thread: what a server does for a single
# busy client, without help from the others.
for command in SET GET; do
  test=$(tr '[:upper:]' '[:lower:]' <<<"$command")
  add_case "$command 16 B, -c 1 -P 100" 100 1 "-t $test -d 16" "-t $test -d 16" 1
done
# SET 16 B, GET 16 B and the many-client GET; the rest of the SET/GET pairs;
# each LOCK on its own. Every group starts from an empty server, so a case
# of 16-byte values does not overwrite the 1 KiB values of the group before
# it (a workload of its own, and not the one its label names).
group_cases=("0 1 10" "2 3" "4 5" "6 7" "8" "9" "11 12")
group_prep=(flush flush flush flush flush flush flush)

# The arguments of case c for target i (1 brindled, 0 and 2 redis-server).
# Options come first: redis-benchmark takes the rest as the command to send.
case_args() { (($2 == 1)) && echo "-r $keyspace ${case_ours[$1]}" ||
  echo "-r $keyspace ${case_peer[$1]}"; }

# Writes the dirty page cache back before a run of case c when it is one of
# 1 KiB values: the previous run's log or append-only file is not this one's
# to pay for.
settle() {
  ((case_sync[$1])) && timeout 120 sync
  return 0
}

prep() {
  [[ $1 == flush ]] && timeout 30 redis-cli -h 127.0.0.1 -p "$2" flushall >/dev/null 2>&1
  return 0
}

# Medians of the runs, key "target,case": requests per second, p99 ms, CPU
# µs per request.
declare -A med_rps=() med_p99=() med_cpu=()

# Sizes, then rounds in turns, then the medians of every case of group g
# on every target. Around each measured run, the server's CPU time (utime +
# stime of all its threads and of its children that ended: a snapshot or
# an AOF rewrite) divided by the run's requests.
measure_group() {
  local g=$1 i c round prep_kind=${group_prep[$1]} run_clients run_threads t0 t1 rps p99 cpu
  local -a members
  read -ra members <<<"${group_cases[g]}"
  local -A size=() rps_runs=() p99_runs=() cpu_runs=()
  for i in "${!names[@]}"; do
    target_alive "$i" || continue
    prep "$prep_kind" "${ports[i]}"
    for c in "${members[@]}"; do
      run_clients=${case_clients[c]} run_threads=${case_threads[c]}
      settle "$c"
      # shellcheck disable=SC2046  # the arguments are words on purpose
      size[$i,$c]=$(run_size "${ports[i]}" "${case_pipeline[c]}" $(case_args "$c" "$i"))
    done
  done
  # Taking turns spreads whatever else the machine is doing over all.
  for ((round = 0; round < rounds; ++round)); do
    for i in "${!names[@]}"; do
      target_alive "$i" || continue
      prep "$prep_kind" "${ports[i]}"
      for c in "${members[@]}"; do
        ((${size[$i,$c]:-0} > 0)) || continue
        run_clients=${case_clients[c]} run_threads=${case_threads[c]}
        settle "$c"
        t0=$(cpu_ticks_with_children "${target_pids[i]}")
        # shellcheck disable=SC2046
        read -r rps p99 <<<"$(bench_run "${ports[i]}" "${case_pipeline[c]}" \
          "${size[$i,$c]}" $(case_args "$c" "$i"))"
        t1=$(cpu_ticks_with_children "${target_pids[i]}")
        cpu=-
        [[ -n $t0 && -n $t1 && $rps != - ]] &&
          cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v n="${size[$i,$c]}" \
            'BEGIN { printf "%.3f", (b - a) * 1e6 / hz / n }')
        rps_runs[$i,$c]+=" $rps" p99_runs[$i,$c]+=" $p99" cpu_runs[$i,$c]+=" $cpu"
      done
    done
  done
  for c in "${members[@]}"; do
    for i in "${!names[@]}"; do
      # shellcheck disable=SC2086  # the runs are words on purpose
      med_rps[$i,$c]=$(median ${rps_runs[$i,$c]:-})
      # shellcheck disable=SC2086
      med_p99[$i,$c]=$(median ${p99_runs[$i,$c]:-})
      # shellcheck disable=SC2086
      med_cpu[$i,$c]=$(median ${cpu_runs[$i,$c]:-})
    done
  done
}

# A number printed with awk's FORMAT, or "-".
fmt() {
  if [[ $2 == - || -z $2 ]]; then
    echo "-"
  else
    awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'
  fi
}

# True when a <= b (both numbers).
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# A goal's verdict: "goal: TEXT: met in all N cases", or how many were met
# and a line for each case that falls short. Arguments: the text, then
# "label|state|figure" entries, state met, short or none (no figure).
goal_line() {
  local text=$1 entry label state figure met=0 total=0 missing=0
  local -a short=()
  shift
  for entry in "$@"; do
    IFS='|' read -r label state figure <<<"$entry"
    total=$((total + 1))
    case $state in
      met) met=$((met + 1)) ;;
      short) short+=("$label: $figure") ;;
      *) missing=$((missing + 1)) ;;
    esac
  done
  if ((met == total)); then
    echo "goal: $text: met in all $total cases"
    return
  fi
  echo "goal: $text: met in $met of $total cases$( ((missing)) &&
    echo ", $missing without a figure")$( ((${#short[@]})) && echo "; short:")"
  ((${#short[@]})) && printf '  %s\n' "${short[@]}"
  return 0
}

# "label|state|figure" for goal_line: met when LOW <= HIGH (numbers; HIGH
# may end in x), none without a figure.
goal_entry() {
  local label=$1 low=${2%x} high=${3%x} figure=$4
  if [[ $low == - || $high == - || -z $low || -z $high ]]; then
    echo "$label|none|"
  elif at_most "$low" "$high"; then
    echo "$label|met|$figure"
  else
    echo "$label|short|$figure"
  fi
}

throughput() {
  local c r r_aof cpu_ratio
  local -a tput=() single=() p99_goal=() cpu_goal=()
  echo
  echo "throughput: redis-benchmark -c $clients (the many-client GET: -c $many_clients;" \
    "the one-connection cases: -c 1 --threads 1 -P 100) --threads $client_threads" \
    "-r $keyspace${pin:+, pinned by ${pin[*]}}; runs of about $seconds s; medians of" \
    "$rounds rounds; brindled with ${brindled_settings[*]}; peers redis-server" \
    "(no persistence) and redis-server --appendonly yes --appendfsync everysec (AOF)"
  start_trio || { stop_targets; return; }
  for ((c = 0; c < ${#group_cases[@]}; ++c)); do
    measure_group "$c"
  done
  printf '%-22s %10s %10s %10s %6s %6s %22s %22s %6s\n' case redis-server AOF brindled \
    ratio "r AOF" "p99 ms ours/redis/AOF" "CPU us ours/redis/AOF" "CPU x"
  local goal=1.5
  ((two_cores)) && goal=0.7
  for ((c = 0; c < ${#case_label[@]}; ++c)); do
    r=$(ratio "${med_rps[1,$c]}" "${med_rps[0,$c]}")
    r_aof=$(ratio "${med_rps[1,$c]}" "${med_rps[2,$c]}")
    cpu_ratio=$(ratio "${med_cpu[1,$c]}" "${med_cpu[0,$c]}")
    printf '%-22s %10s %10s %10s %6s %6s %6s /%6s /%6s %6s /%6s /%6s %6s\n' \
      "${case_label[c]}" "$(fmt %.0f "${med_rps[0,$c]}")" "$(fmt %.0f "${med_rps[2,$c]}")" \
      "$(fmt %.0f "${med_rps[1,$c]}")" "$r" "$r_aof" \
      "$(fmt %.2f "${med_p99[1,$c]}")" "$(fmt %.2f "${med_p99[0,$c]}")" \
      "$(fmt %.2f "${med_p99[2,$c]}")" \
      "$(fmt %.1f "${med_cpu[1,$c]}")" "$(fmt %.1f "${med_cpu[0,$c]}")" \
      "$(fmt %.1f "${med_cpu[2,$c]}")" "$cpu_ratio"
    if ((case_clients[c] == 1 && !two_cores)); then
      single+=("$(goal_entry "${case_label[c]}" "$goal" "$r" "$r")")
    else
      tput+=("$(goal_entry "${case_label[c]}" "$goal" "$r" "$r")")
    fi
    ((case_pipeline[c] == 16)) || continue
    p99_goal+=("$(goal_entry "${case_label[c]}" "${med_p99[1,$c]}" "${med_p99[0,$c]}" \
      "$(fmt %.2f "${med_p99[1,$c]}") / $(fmt %.2f "${med_p99[0,$c]}") ms")")
    cpu_goal+=("$(goal_entry "${case_label[c]}" "$cpu_ratio" 3 "$cpu_ratio")")
  done
  echo "(requests per second; ratio: brindled / redis-server, r AOF: brindled /"
  echo " redis-server --appendonly yes --appendfsync everysec; p99: the median of the"
  echo " runs' 99th percentile latencies; CPU: the server's utime + stime per request in"
  echo " µs, with its children that ended (snapshots, AOF rewrites); CPU x: brindled /"
  echo " redis-server; - for no figure)"
  echo "* redis-server has no LOCK; it runs SET $lock_key owner NX EX 10 instead." \
    "Each LOCK run starts from an empty server."
  if ((two_cores)); then
    goal_line "throughput brindled / redis-server >= 0.7x on $cores cores" "${tput[@]}"
    echo "(p99 and CPU per request are shown without a goal on $cores cores)"
  else
    goal_line "throughput brindled / redis-server >= 1.5x" "${tput[@]}"
    goal_line "one connection, brindled / redis-server >= 1.5x" "${single[@]}"
    goal_line "p99 at pipeline 16 no higher than redis-server's" "${p99_goal[@]}"
    goal_line "CPU per request at pipeline 16, brindled / redis-server <= 3x" \
      "${cpu_goal[@]}"
    ((cores >= 8)) || echo "(the goals are set for 8 cores or more; this run had $cores)"
  fi
  [[ ${brindled_settings[*]} == IntervalDelExpire=0 ]] ||
    echo "(the goals are set for brindled's defaults; this run had ${brindled_settings[*]})"
  echo "(the AOF ratios are shown without a goal)"
  stop_targets
}

# brindled's SET and GET of 16 B at pipeline 16 for every pair of shard
# count and I/O thread count, all servers started together and taking
# turns, with redis-server as the reference.
scaling() {
  local s t i c round
  local seconds=$scale_seconds rounds=$scale_rounds
  echo
  echo "scaling: brindled SET and GET of 16 B at pipeline 16 (redis-benchmark -c $clients" \
    "--threads $client_threads -r $keyspace${pin:+, pinned by ${pin[*]}}) by Shards" \
    "(rows) and IoThreads (columns; 0: one per core); thousands of requests per" \
    "second, medians of $rounds rounds of about $seconds s"
  # A server ignores keys it does not know; then every cell is one and the
  # same configuration.
  # The key names are strings in the executable where it reads them.
  grep -aq IoThreads "$bin_dir/brindled" ||
    echo "note: this brindled does not know the IoThreads setting: the columns differ" \
      "only by noise"
  grep -aq Shards "$bin_dir/brindled" ||
    echo "note: this brindled does not know the Shards setting: the rows differ only" \
      "by noise"
  start_redis_server redis-server || { echo "skipped: redis-server did not start" >&2; return; }
  local -A cell=()
  for s in "${scale_shards[@]}"; do
    for t in "${scale_io[@]}"; do
      merge_settings "${brindled_settings[@]}" "Shards=$s" "IoThreads=$t"
      i=${#names[@]}
      if start_brindled "brindled Shards=$s IoThreads=$t" "${merged[@]}"; then
        cell[$s,$t]=$i
      else
        echo "note: brindled did not start with Shards=$s IoThreads=$t; its cell shows -" >&2
      fi
    done
  done
  local -A sizes=() runs=()
  for ((i = 0; i < ${#names[@]}; ++i)); do
    sizes[$i,set]=$(run_size "${ports[i]}" 16 -r "$keyspace" -t set -d 16)
    sizes[$i,get]=$(run_size "${ports[i]}" 16 -r "$keyspace" -t get -d 16)
  done
  for ((round = 0; round < rounds; ++round)); do
    for ((i = 0; i < ${#names[@]}; ++i)); do
      target_alive "$i" || continue
      for c in set get; do
        ((${sizes[$i,$c]:-0} > 0)) || continue
        runs[$i,$c]+=" $(measure "${ports[i]}" 16 "${sizes[$i,$c]}" -r "$keyspace" -t "$c" -d 16)"
      done
    done
  done
  local -A thousands=()
  for ((i = 0; i < ${#names[@]}; ++i)); do
    for c in set get; do
      # shellcheck disable=SC2086  # the runs are words on purpose
      thousands[$i,$c]=$(fmt %.0f "$(median ${runs[$i,$c]:-})" | awk '{
        print ($1 == "-") ? "-" : sprintf("%.0f", $1 / 1000) }')
    done
  done
  local line
  for c in set get; do
    line=$(printf '%-10s' "${c^^}")
    for t in "${scale_io[@]}"; do
      line+=$(printf ' %12s' "IoThreads=$t")
    done
    echo "$line"
    for s in "${scale_shards[@]}"; do
      line=$(printf '%-10s' "Shards=$s")
      for t in "${scale_io[@]}"; do
        i=${cell[$s,$t]:-}
        line+=$(printf ' %12s' "$([[ -n $i ]] && echo "${thousands[$i,$c]}" || echo -)")
      done
      echo "$line"
    done
    echo "redis-server: ${thousands[0,$c]}"
  done
  stop_targets
}

bench_begin
if ((two_cores)); then
  echo "cores: $cores (the servers and redis-benchmark pinned to CPUs $pin_cpus of" \
    "the $(nproc) this script may use); load average at start: $(load)"
else
  echo "cores (nproc): $cores; load average at start: $(load)"
fi
echo "brindled.ini: Port and ${brindled_settings[*]}"
# Each part, then how long it took.
took() { echo "(took $((SECONDS - part_start)) s)"; }
((want_throughput)) && { part_start=$SECONDS; throughput; took; }
((want_memory)) && { part_start=$SECONDS; memory_per_key; took; }
((want_scaling)) && { part_start=$SECONDS; scaling; took; }
echo
echo "load average at end: $(load)"
exit 0
