#!/usr/bin/env bash
# brindled's snapshot and command log side by side with redis-server's SAVE,
# BGSAVE and append-only file, on loopback: the time to snapshot one million
# keys with 100-byte values and to restore them at start, the longest wait
# of a client's request while a snapshot runs under a steady write load, and
# SET throughput with the command log on against appendfsync everysec.
#
#   bench/durability_vs_redis.sh [BIN_DIR]
#
# BIN_DIR holds brindled and libnetloom.so (default build/release/bin); this
# script builds nothing. Environment: BENCH_KEYS (1000000: keys snapshot and
# restored), BENCH_SECONDS (5), BENCH_ROUNDS (3), BENCH_CLIENTS (50) and
# BENCH_THREADS (client threads; default nproc/2, at least 2) for the SET
# throughput runs, sized and taken in turns as in the other scripts;
# BENCH_LOAD_CLIENTS (12: clients of the write load under the snapshot);
# BENCH_KEYSPACE (100000: -r of the write runs). Every step has a timeout.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=""
for arg in "$@"; do
  case "$arg" in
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
key_count=${BENCH_KEYS:-1000000}
keyspace=${BENCH_KEYSPACE:-100000}
load_clients=${BENCH_LOAD_CLIENTS:-12}
for value in "$key_count" "$keyspace"; do
  [[ $value =~ ^[1-9][0-9]{0,7}$ ]] || {
    echo "BENCH_KEYS and BENCH_KEYSPACE are whole numbers from 1 to 99999999" >&2
    exit 2
  }
done
[[ $load_clients =~ ^[1-9][0-9]{0,2}$ ]] || {
  echo "BENCH_LOAD_CLIENTS is a whole number from 1 to 999" >&2
  exit 2
}
bench_have_tools || exit 0
[[ -x $bin_dir/brindled ]] || {
  echo "skipped: no brindled in $bin_dir (build the brindled target)" >&2
  exit 0
}

# The load writes about 130 MB of log; a log limit above that keeps
# size-triggered snapshots out of the way of the one being timed. No sweeper:
# the log is written at the load's end and at the snapshot anyway.
snapshot_settings=(IntervalDelExpire=0 RespLogMaxSize=1048576 AutoLoadDB=1)
# The defaults but for the port: the log on, flushed and synced every second.
logged_settings=(IntervalDelExpire=1)
# The longest a snapshot, a restore or a stop with a snapshot may take.
step_timeout=300

# Seconds since START (an $EPOCHREALTIME), to the millisecond.
since() { awk -v s="$1" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.3f", e - s }'; }

file_mib() {
  [[ -f $1 ]] && awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }' ||
    echo "-"
}

# Waits until the server on port answers PING, polling every 10 ms, for at
# most LIMIT seconds; returns 1 when it ends or does not answer.
wait_answer() {
  local port=$1 pid=$2 deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || return 1
    [[ $(timeout 2 redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null) == PONG ]] &&
      return 0
    sleep 0.01
  done
  return 1
}

# Console snapshot of the brindled whose output is LOG and console FD: sets
# snap_outside (seconds from the command until its answer shows in the
# output) and snap_elapse (what brindled printed), "-" when it failed or
# took longer than step_timeout; returns 1 then.
brindled_backup() {
  local log=$1 fd=$2 before start deadline line
  snap_outside=- snap_elapse=-
  before=$(grep -c -e 'Backup ok' -e 'Backup failed' "$log")
  start=$EPOCHREALTIME
  printf 'backup\n' >&"$fd"
  deadline=$((SECONDS + step_timeout))
  while (($(grep -c -e 'Backup ok' -e 'Backup failed' "$log") <= before)); do
    ((SECONDS < deadline)) || { echo "note: backup did not answer" >&2; return 1; }
    sleep 0.01
  done
  snap_outside=$(since "$start")
  line=$(grep -e 'Backup ok' -e 'Backup failed' "$log" | tail -1 | tr -d '\r')
  if [[ $line =~ ^Backup\ ok,\ elapse\ ([0-9.]+)s! ]]; then
    snap_elapse=${BASH_REMATCH[1]}
    return 0
  fi
  echo "note: brindled said: $line" >&2
  snap_outside=-
  return 1
}

# SAVE on port: sets snap_outside to the seconds the command took, "-" when
# it failed; returns 1 then.
redis_save() {
  local start reply
  start=$EPOCHREALTIME
  reply=$(timeout "$step_timeout" redis-cli -h 127.0.0.1 -p "$1" save 2>&1)
  snap_outside=$(since "$start")
  [[ $reply == OK ]] && return 0
  echo "note: SAVE answered: $reply" >&2
  snap_outside=-
  return 1
}

# BGSAVE on port, waited for through INFO persistence every 10 ms: sets
# snap_outside, "-" when it failed; returns 1 then.
redis_bgsave() {
  local port=$1 start reply info deadline=$((SECONDS + step_timeout))
  start=$EPOCHREALTIME
  reply=$(timeout 10 redis-cli -h 127.0.0.1 -p "$port" bgsave 2>&1)
  snap_outside=-
  [[ $reply == "Background saving started" ]] || {
    echo "note: BGSAVE answered: $reply" >&2
    return 1
  }
  while ((SECONDS < deadline)); do
    info=$(timeout 10 redis-cli -h 127.0.0.1 -p "$port" info persistence 2>/dev/null | tr -d '\r')
    if [[ $info == *rdb_bgsave_in_progress:0* ]]; then
      snap_outside=$(since "$start")
      [[ $info == *rdb_last_bgsave_status:ok* ]] && return 0
      echo "note: BGSAVE failed" >&2
      snap_outside=-
      return 1
    fi
    sleep 0.01
  done
  echo "note: BGSAVE did not end" >&2
  return 1
}

# One redis-benchmark run: "rps max_latency_ms", or "- -" when it failed.
# Arguments: port, clients, client threads, requests, then its options.
run_csv() {
  local port=$1 count=$2 threads=$3 requests=$4 line rps max
  shift 4
  local -a thread_option=()
  ((threads > 1)) && thread_option=(--threads "$threads")
  line=$(timeout "$step_timeout" redis-benchmark -h 127.0.0.1 -p "$port" -c "$count" \
    -n "$requests" "${thread_option[@]}" --csv "$@" 2>/dev/null | grep -v '^"test"' | head -1)
  IFS=, read -r _ rps _ _ _ _ _ max <<<"${line//\"/}"
  [[ $rps =~ ^[0-9.]+$ && $max =~ ^[0-9.]+$ ]] && echo "$rps $max" || echo "- -"
}

# The larger of two figures, "-" for a missing one.
larger() {
  [[ $1 == - || $2 == - ]] && { echo "-"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'
}

# Per server, index 0 redis-server, 1 brindled.
snap_time=(- -) snap_said=(- -) snap_size=(- -) restore_time=(- -) restore_keys=(- -)
# The wait under a snapshot has a third row, brindled with the sweeper.
snap_max=(- - -) load_snap=(- - -) load_done=(- - -) probe_base=(- - -)
probe_snap=(- - -) writer_base=(- - -) writer_snap=(- - -)
redis_port="" brindled_port="" brindled_pid="" brindled_log=""

snapshot_and_restore() {
  local i redis_data=$work/redis-data port log
  echo
  echo "snapshot: $key_count keys key:0.. with 100-byte values (random letters, one" \
    "of 1000 values each), loaded through one pipelined connection; brindled's" \
    "console backup against SAVE"
  mkdir -p "$redis_data"
  if ! start_redis_server redis-server --dir "$redis_data" ||
    ! start_brindled brindled "${snapshot_settings[@]}"; then
    echo "skipped: the servers did not both start" >&2
    return 1
  fi
  brindled_fd=$console_fd brindled_pid=${target_pids[1]}
  brindled_log=$brindled_dir.log
  for i in 0 1; do
    load_keys "${ports[i]}" "$key_count" varied >/dev/null
    restore_keys[i]=$(dbsize "${ports[i]}")
    [[ ${restore_keys[i]} == "$key_count" ]] ||
      echo "note: ${names[i]} holds ${restore_keys[i]} keys after the load, not $key_count" >&2
  done
  redis_save "${ports[0]}" && snap_time[0]=$snap_outside
  snap_size[0]=$(file_mib "$redis_data/dump.rdb")
  brindled_backup "$brindled_log" "$brindled_fd" && {
    snap_time[1]=$snap_outside
    snap_said[1]=$snap_elapse
  }
  snap_size[1]=$(file_mib "$brindled_dir/backlog/backup.db")
  printf '%-13s %12s %14s %10s\n' server "snapshot s" "brindled says" "file MiB"
  for i in 0 1; do
    printf '%-13s %12s %14s %10s\n' "${names[i]}" "${snap_time[i]}" "${snap_said[i]}" \
      "${snap_size[i]}"
  done
  echo "(snapshot s: from the command until its answer, seen from outside)"

  echo
  echo "restore: a fresh process on the snapshot; seconds from its start until it" \
    "answers PING"
  # redis-server saves nothing on the way out (no save points); brindled
  # takes a snapshot of the same keys again.
  stop_server "${target_pids[0]}" 30
  stop_server "$brindled_pid" "$step_timeout"
  # The restored pair, targets 2 and 3, also serves the load below.
  port=$(free_port) && next_log redis-restored && {
    local start=$EPOCHREALTIME
    spawn_redis_server "$port" "$log" --dir "$redis_data"
    wait_answer "$port" "$spawned_pid" "$step_timeout" && restore_time[0]=$(since "$start")
    start_target redis-server "$port" "$spawned_pid" "$log" &&
      redis_port=$port
  }
  restart_brindled "${snapshot_settings[@]}" && restore_time[1]=$restart_time
  restore_keys=("$([[ -n $redis_port ]] && dbsize "$redis_port" || echo -)"
    "$([[ -n $brindled_port ]] && dbsize "$brindled_port" || echo -)")
  printf '%-13s %12s %10s\n' server "restore s" DBSIZE
  for i in 0 1; do
    printf '%-13s %12s %10s\n' "$([[ $i == 0 ]] && echo redis-server || echo brindled)" \
      "${restore_time[i]}" "${restore_keys[i]}"
    [[ ${restore_keys[i]} == "$key_count" ]] ||
      echo "note: it holds ${restore_keys[i]} keys, not $key_count" >&2
  done
}

# Starts a fresh brindled in brindled_dir, on a new port, with these
# settings, and sets restart_time to the seconds until it answered (else
# "-") and brindled_port, brindled_pid, brindled_log and brindled_fd to the
# new one (brindled_port empty when it did not answer).
restart_brindled() {
  local port log start
  restart_time=- brindled_port=""
  port=$(free_port) || { echo "note: no free port" >&2; return 1; }
  next_log brindled-restored
  { printf '[setting]\nPort=%d\n' "$port"; printf '%s\n' "$@"; } >"$brindled_dir/brindled.ini"
  start=$EPOCHREALTIME
  spawn_brindled "$brindled_dir" "$log"
  wait_answer "$port" "$spawned_pid" "$step_timeout" && restart_time=$(since "$start")
  start_target brindled "$port" "$spawned_pid" "$log" || return 1
  brindled_port=$port brindled_pid=$spawned_pid brindled_log=$log brindled_fd=$console_fd
}

# The write load and the probe together against port for about LENGTH
# seconds; with KIND brindled or redis a snapshot starts after a second.
# Sets run_load (rps and max ms of the load), run_probe (max ms of the
# probe), run_snap (snapshot seconds) and run_done (yes when the snapshot
# ended while the load still ran).
loaded_run() {
  local port=$1 kind=$2 load_requests=$3 probe_requests=$4 load_pid probe_pid
  run_csv "$port" "$load_clients" 2 "$load_requests" -t set -r "$keyspace" >"$work/load.out" &
  load_pid=$!
  run_csv "$port" 1 1 "$probe_requests" -t get -r "$key_count" >"$work/probe.out" &
  probe_pid=$!
  run_snap=- run_done=-
  if [[ $kind != none ]]; then
    sleep 1
    run_done=no
    if [[ $kind == brindled ]]; then
      brindled_backup "$brindled_log" "$brindled_fd" && run_snap=$snap_outside
    else
      redis_bgsave "$port" && run_snap=$snap_outside
    fi
    [[ $run_snap != - ]] && kill -0 "$load_pid" 2>/dev/null && run_done=yes
  fi
  wait "$load_pid" "$probe_pid"
  read -r run_load <"$work/load.out"
  read -r _ run_probe <"$work/probe.out"
}

# The runs without and with a snapshot against port for row i of the table
# (KIND redis or brindled; the snapshot time of row SNAP sizes them).
loaded_pair() {
  local i=$1 port=$2 kind=$3 snap=$4 rate probe_rate length load_requests probe_requests
  read -r rate _ <<<"$(run_csv "$port" "$load_clients" 2 50000 -t set -r "$keyspace")"
  read -r probe_rate _ <<<"$(run_csv "$port" 1 1 5000 -t get -r "$key_count")"
  [[ $rate == - || $probe_rate == - ]] && { echo "note: $kind: no calibration" >&2; return; }
  # Long enough for a snapshot of twice the length measured unloaded.
  length=$(awk -v s="${snap_time[snap]}" 'BEGIN { s = (s == "-") ? 5 : s;
    l = 2 * s + 4; if (l < 6) l = 6; printf "%d", l + 0.5 }')
  load_requests=$(awk -v r="$rate" -v l="$length" 'BEGIN { printf "%d", r * l }')
  probe_requests=$(awk -v r="$probe_rate" -v l="$length" 'BEGIN { printf "%d", r * l }')
  loaded_run "$port" none "$load_requests" "$probe_requests"
  writer_base[i]=${run_load#* } probe_base[i]=$run_probe
  loaded_run "$port" "$kind" "$load_requests" "$probe_requests"
  writer_snap[i]=${run_load#* } probe_snap[i]=$run_probe
  snap_max[i]=$(larger "${writer_snap[i]}" "${probe_snap[i]}")
  load_snap[i]=$run_snap load_done[i]=$run_done
}

# Rows: redis-server, brindled as restored (no sweeper), brindled restarted
# with the sweeper on, which writes and syncs the log every second.
row_names=(redis-server "brindled, IntervalDelExpire=0" "brindled, IntervalDelExpire=1")
under_load() {
  local i
  echo
  echo "wait under a snapshot: a write load (redis-benchmark -t set -c $load_clients" \
    "-r $keyspace) and a probe (-t get -c 1) together, once without and once with a" \
    "snapshot (backup / BGSAVE) started a second in; the longest wait of each"
  [[ -n $redis_port ]] && loaded_pair 0 "$redis_port" redis 0
  if [[ -n $brindled_port ]]; then
    loaded_pair 1 "$brindled_port" brindled 1
    stop_server "$brindled_pid" "$step_timeout"
    restart_brindled IntervalDelExpire=1 RespLogMaxSize=1048576 AutoLoadDB=1 &&
      loaded_pair 2 "$brindled_port" brindled 1
  fi
  printf '%-30s %17s %17s %11s %9s\n' server "max ms without" "max ms with" \
    "snapshot s" finished
  for i in 0 1 2; do
    printf '%-30s %8s /%7s %8s /%7s %11s %9s\n' "${row_names[i]}" "${writer_base[i]}" \
      "${probe_base[i]}" "${writer_snap[i]}" "${probe_snap[i]}" "${load_snap[i]}" \
      "${load_done[i]}"
  done
  echo "(max ms: longest wait of a write / of a probe request, without and with" \
    "the snapshot; finished: the snapshot ended while the load still ran)"
}

logged_set=()
logged_throughput() {
  local pipeline i round
  echo
  echo "SET with the log on: brindled's defaults (IntervalDelExpire=1: the log" \
    "written and fdatasync'ed every second) against redis-server --appendonly yes" \
    "--appendfsync everysec; redis-benchmark -t set -c $clients --threads" \
    "$client_threads -r $keyspace; runs of about $seconds s; median of $rounds rounds"
  mkdir -p "$work/redis-aof"
  if ! start_redis_server redis-server --dir "$work/redis-aof" --appendonly yes \
    --appendfsync everysec || ! start_brindled brindled "${logged_settings[@]}"; then
    echo "skipped: the servers did not both start" >&2
    return 1
  fi
  local first=$((${#names[@]} - 2))
  printf '%-12s %14s %14s %8s\n' pipeline redis-server brindled ratio
  for pipeline in 1 16; do
    local -a sizes=() runs=("" "")
    for i in 0 1; do
      sizes[i]=$(run_size "${ports[first + i]}" "$pipeline" -t set -r "$keyspace")
    done
    for ((round = 0; round < rounds; ++round)); do
      for i in 0 1; do
        target_alive $((first + i)) || continue
        ((sizes[i] > 0)) || continue
        runs[i]+=" $(measure "${ports[first + i]}" "$pipeline" "${sizes[i]}" -t set \
          -r "$keyspace")"
      done
    done
    local peer ours r
    # shellcheck disable=SC2086  # the runs are words on purpose
    peer=$(median ${runs[0]})
    # shellcheck disable=SC2086
    ours=$(median ${runs[1]})
    r=$(ratio "$ours" "$peer")
    logged_set+=("$r")
    printf '%-12s %14s %14s %8s%s\n' "$pipeline" "$peer" "$ours" "$r" \
      "$([[ $pipeline == 1 ]] && verdict "$r" 2.0 min)"
  done
  echo "(requests per second; ratio = brindled / redis-server)"
}

bench_begin
echo "cores (nproc): $cores; load average at start: $(load)"
echo "brindled.ini: Port and ${snapshot_settings[*]} for the snapshot, the restore" \
  "and the wait (which is measured again with IntervalDelExpire=1); Port and" \
  "${logged_settings[*]} for the logged SET"
snapshot_and_restore
under_load
# brindled's way out takes a snapshot of all it holds; it gets the time.
[[ -n $brindled_pid ]] && stop_server "$brindled_pid" "$step_timeout"
stop_targets
logged_throughput
stop_targets

echo
echo "goals:"
r=$(ratio "${snap_time[1]}" "${snap_time[0]}")
echo "  snapshot time brindled / redis-server: $r$(verdict "$r" 2.0 max)"
r=$(ratio "${restore_time[1]}" "${restore_time[0]}")
echo "  restore time brindled / redis-server: $r$(verdict "$r" 2.0 max)"
echo "  snapshot under a steady write load finished: ${load_done[2]} with the" \
  "sweeper, ${load_done[1]} without (redis-server: ${load_done[0]})"
for i in 2 1; do
  if [[ ${snap_max[i]} == - ]]; then
    verdict_text="no figure"
  elif awk -v m="${snap_max[i]}" 'BEGIN { exit !(m <= 100) }'; then
    verdict_text="met"
  else
    verdict_text="not met"
  fi
  echo "  longest wait during the snapshot, ${row_names[i]}: ${snap_max[i]} ms" \
    "(goal <= 100 ms: $verdict_text)"
done
echo "  (redis-server during BGSAVE: ${snap_max[0]} ms)"
echo "  logged SET brindled / redis-server AOF at pipeline 1:" \
  "${logged_set[0]:--}$(verdict "${logged_set[0]:--}" 2.0 min)"
echo
echo "load average at end: $(load)"
exit 0
