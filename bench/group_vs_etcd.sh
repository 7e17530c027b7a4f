#!/usr/bin/env bash
# A replicated group of three brindled servers against a three-member etcd
# 3.4 cluster for the same lock workload, and the group against a lone
# brindled, all on loopback.
#
# Locks: BENCH_CLIENTS clients, each on a connection and thread of its own,
# loop: acquire the lock of a random key of K (1, then BENCH_KEYS), hold 0
# or 100 us, release. Every client starts on the leader. Rows: the group
# with LOCK ... PX 5000 FENCE WAIT 5000 (a group tries a waiting LOCK
# again when its key changes, and every 50 ms at the latest), the group
# with LOCK polled every 1 ms, and etcd's lock
# service through its JSON gateway (a lease per client for the whole run).
# Figures: grants per second, p99 grant latency, fewest and most grants of
# one client, CPU of the three server processes per grant. Failover: during
# a run (10 keys, no hold) the leader is sent SIGKILL; the time from the
# kill to the first grant on a new connection, median of BENCH_KILLS.
# Throughput: redis-benchmark SET and LOCK at pipeline 16 against the
# group's leader and a lone brindled, and their ratio.
#
#   bench/group_vs_etcd.sh [--two-cores] [--failover-only] [BIN_DIR]
#
# --failover-only runs the failover part alone.
# --two-cores pins every server and the clients to CPUs BENCH_PIN (0,1).
# BIN_DIR holds brindled, libnetloom.so and brindled_group_locks (default
# build/release/bin); this script builds nothing. Environment:
# BENCH_SECONDS (3: each lock run), BENCH_ROUNDS (3: the rows take turns
# this many times and each reports its median), BENCH_CLIENTS (50),
# BENCH_KEYS (10), BENCH_KILLS (3), BENCH_ELECTION_MS (1000) and
# BENCH_HEARTBEAT_MS (100): the group's ElectionTimeout and Heartbeat, and
# etcd's --election-timeout and --heartbeat-interval. Every run is killed
# after 4 x BENCH_SECONDS + 30 s.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
two_cores=0
failover_only=0
bin_dir=""
for arg in "$@"; do
  case "$arg" in
    --two-cores) two_cores=1 ;;
    --failover-only) failover_only=1 ;;
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) bin_dir=$arg ;;
  esac
done
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_bin_dir "${bin_dir:-$root/build/release/bin}" || exit 2
pin_cpus=${BENCH_PIN:-0,1}
if ((two_cores)); then
  bench_pin "$pin_cpus" || exit 2
fi
BENCH_SECONDS=${BENCH_SECONDS:-3}
bench_settings || exit 2
spread_keys=${BENCH_KEYS:-10}
kills=${BENCH_KILLS:-3}
election_ms=${BENCH_ELECTION_MS:-1000}
heartbeat_ms=${BENCH_HEARTBEAT_MS:-100}
[[ $spread_keys =~ ^[1-9][0-9]{0,2}$ && $kills =~ ^[0-9]$ &&
  $election_ms =~ ^[1-9][0-9]{1,4}$ && $heartbeat_ms =~ ^[1-9][0-9]{0,4}$ ]] || {
  echo "BENCH_KEYS is a whole number from 1 to 999, BENCH_KILLS from 0 to 9," \
    "BENCH_ELECTION_MS and BENCH_HEARTBEAT_MS of milliseconds" >&2
  exit 2
}
bench_have_tools || exit 0
for tool in brindled brindled_group_locks; do
  [[ -x $bin_dir/$tool ]] || {
    echo "skipped: no $tool in $bin_dir (build the $tool target)" >&2
    exit 0
  }
done
for tool in etcd curl; do
  command -v "$tool" >/dev/null || {
    echo "skipped: $tool is missing (apt-get install etcd-server curl)" >&2
    exit 0
  }
done
driver=$bin_dir/brindled_group_locks
hz=$(getconf CLK_TCK)

# --- the servers -----------------------------------------------------------

# The group: group_ports (client ports), group_pids, group_dirs.
group_ports=() group_pids=() group_dirs=() group_logs=()
start_group() {
  local i raft=() lines=() log
  for i in 0 1 2; do
    group_ports[i]=$(free_port) && raft[i]=$(free_port) || return 1
    lines+=("Node$((i + 1))=127.0.0.1:${raft[i]} 127.0.0.1:${group_ports[i]}")
  done
  for i in 0 1 2; do
    next_log "group$((i + 1))"
    group_logs[i]=$log
    group_dirs[i]=${log%.log}
    mkdir -p "${group_dirs[i]}"
    cp "$bin_dir/brindled" "$bin_dir/libnetloom.so" "${group_dirs[i]}/"
    {
      printf '[setting]\nPort=%d\nIntervalDelExpire=0\n[group]\nId=%d\n' \
        "${group_ports[i]}" $((i + 1))
      printf '%s\n' "${lines[@]}"
      printf 'ElectionTimeout=%d\nHeartbeat=%d\n' "$election_ms" "$heartbeat_ms"
    } >"${group_dirs[i]}/brindled.ini"
    spawn_brindled "${group_dirs[i]}" "${group_logs[i]}"
    group_pids[i]=$spawned_pid
  done
  for i in 0 1 2; do
    wait_ready "${group_ports[i]}" "${group_pids[i]}" || {
      echo "note: group node $((i + 1)) did not answer" >&2
      tail -5 "${group_logs[i]}" | sed 's/^/  /' >&2
      return 1
    }
  done
  group_settled
}

# Waits until every node names the same leader; 1 after 20 s.
group_settled() {
  local i port leaders
  for _ in $(seq 200); do
    leaders=""
    for port in "${group_ports[@]}"; do
      leaders+="$(timeout 2 redis-cli -h 127.0.0.1 -p "$port" info group 2>/dev/null |
        tr -d '\r' | awk -F: '$1 == "group_leader" { print $3 }') "
    done
    read -ra i <<<"$leaders"
    if ((${#i[@]} == 3)) && [[ ${i[0]} == "${i[1]}" && ${i[1]} == "${i[2]}" &&
      -n ${i[0]} ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Starts node i again in its directory; 1 after what each node says when
# the group has not settled in 20 s.
restart_group_node() {
  local i=$1 j status
  wait "${group_pids[i]}" 2>/dev/null
  status=$?
  # Only the leader is killed (status 137); another node that ended shows
  # how, before its log is started anew.
  if ((status != 137)); then
    echo "note: group node $((i + 1)) (pid ${group_pids[i]}) had ended with status $status;" \
      "the end of its output:" >&2
    grep -v -E 'Client\(.*\) (connected|disconnected)' "${group_logs[i]}" | tail -15 |
      sed 's/^/  /' >&2
  fi
  spawn_brindled "${group_dirs[i]}" "${group_logs[i]}"
  group_pids[i]=$spawned_pid
  wait_ready "${group_ports[i]}" "${group_pids[i]}" && group_settled && return 0
  echo "note: group node $((i + 1)) started again, and the group did not settle:" >&2
  for j in 0 1 2; do
    echo "  node $((j + 1)) (pid ${group_pids[j]}):" \
      "$(timeout 2 redis-cli -h 127.0.0.1 -p "${group_ports[j]}" info group 2>&1 |
        tr -d '\r' | grep '^group_' | tr '\n' ' ')" >&2
  done
  grep -v -E 'Client\(.*\) (connected|disconnected)' "${group_logs[i]}" | tail -8 |
    sed 's/^/  /' >&2
  return 1
}

# The etcd cluster: etcd_ports, etcd_pids; each member's command line.
etcd_ports=() etcd_pids=() etcd_args=()
start_etcd() {
  local i peers=() cluster="" log
  for i in 0 1 2; do
    etcd_ports[i]=$(free_port) && peers[i]=$(free_port) || return 1
    cluster+="${cluster:+,}e$((i + 1))=http://127.0.0.1:${peers[i]}"
  done
  for i in 0 1 2; do
    etcd_args[i]="--name e$((i + 1)) --data-dir $work/etcd$((i + 1))
      --listen-client-urls http://127.0.0.1:${etcd_ports[i]}
      --advertise-client-urls http://127.0.0.1:${etcd_ports[i]}
      --listen-peer-urls http://127.0.0.1:${peers[i]}
      --initial-advertise-peer-urls http://127.0.0.1:${peers[i]}
      --initial-cluster $cluster --initial-cluster-state new
      --initial-cluster-token brindled-bench
      --heartbeat-interval $heartbeat_ms --election-timeout $election_ms"
    spawn_etcd "$i"
  done
  etcd_settled
}

spawn_etcd() {
  local i=$1
  # shellcheck disable=SC2086  # the arguments are words on purpose
  "${pin[@]}" etcd ${etcd_args[i]} </dev/null >>"$work/etcd$((i + 1)).log" 2>&1 &
  etcd_pids[i]=$!
  server_pids+=("$!")
}

# Waits until every member answers and names a leader; 1 after 20 s.
etcd_settled() {
  local port ok
  for _ in $(seq 200); do
    ok=0
    for port in "${etcd_ports[@]}"; do
      timeout 2 curl -s -X POST "http://127.0.0.1:$port/v3/maintenance/status" -d '{}' \
        2>/dev/null | grep -q '"leader":"[1-9]' && ok=$((ok + 1))
    done
    ((ok == 3)) && return 0
    sleep 0.1
  done
  return 1
}

restart_etcd_member() {
  wait "${etcd_pids[$1]}" 2>/dev/null
  spawn_etcd "$1"
  etcd_settled
}

# --- helpers ---------------------------------------------------------------

# The summed CPU ticks of the pids given, or nothing when one has ended.
ticks_of() {
  local pid sum=0 t
  for pid in "$@"; do
    t=$(cpu_ticks "$pid")
    [[ -z $t ]] && return 0
    sum=$((sum + t))
  done
  echo "$sum"
}

cpu_us() {
  awk -v a="$1" -v b="$2" -v hz="$hz" -v n="$3" \
    'BEGIN { if (a != "" && b != "" && n > 0) printf "%.2f", (b - a) * 1e6 / hz / n; else print "-" }'
}

fmt() {
  if [[ $2 == - || -z $2 ]]; then echo "-"; else awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'; fi
}

joined() { local IFS=,; echo "$*"; }

# --- locks -----------------------------------------------------------------

case_keys=() case_hold=()
for hold in 0 100; do
  for keys in 1 "$spread_keys"; do
    case_keys+=("$keys") case_hold+=("$hold")
  done
done
row_label=("group, LOCK WAIT 5000" "group, LOCK poll 1 ms" "etcd 3.4 lock API")
row_mode=(wait poll etcd)

# One run of row r in case c: "grants/s p50 p99 cpu/grant min max", or
# "error: TEXT", or "-".
measure_row() {
  local c=$1 r=$2 ports pids t0 t1 line
  local -a f
  if [[ ${row_mode[r]} == etcd ]]; then
    ports=$(joined "${etcd_ports[@]}") pids=("${etcd_pids[@]}")
  else
    ports=$(joined "${group_ports[@]}") pids=("${group_pids[@]}")
  fi
  t0=$(ticks_of "${pids[@]}")
  line=$(timeout "$run_timeout" "${pin[@]}" "$driver" "${row_mode[r]}" "$ports" \
    "$clients" "${case_keys[c]}" "$seconds" "${case_hold[c]}" 2>/dev/null)
  t1=$(ticks_of "${pids[@]}")
  [[ $line == error:* ]] && { echo "$line"; return; }
  read -ra f <<<"$line"
  if ((${#f[@]} != 9)) || [[ ! ${f[0]} =~ ^[1-9][0-9]*$ ]]; then
    echo "-"
    return
  fi
  awk -v g="${f[0]}" -v s="${f[1]}" 'BEGIN { printf "%.0f ", g / s }'
  echo "${f[2]} ${f[3]} $(cpu_us "$t0" "$t1" "${f[0]}") ${f[4]} ${f[5]}"
}

declare -A err=() runs=() med=()
figures=(rate p50 p99 cpu min max)

measure_case() {
  local c=$1 r round line k
  local -a order f
  for ((round = 0; round < rounds; ++round)); do
    order=()
    for ((r = 0; r < ${#row_label[@]}; ++r)); do
      ((round % 2)) && order=("$r" "${order[@]}") || order+=("$r")
    done
    for r in "${order[@]}"; do
      [[ -z ${err[$c,$r]:-} ]] || continue
      line=$(measure_row "$c" "$r")
      if [[ $line == error:* ]]; then
        err[$c,$r]=${line#error: }
        continue
      fi
      read -ra f <<<"$line"
      ((${#f[@]} == 6)) || continue
      for k in 0 1 2 3 4 5; do
        runs[$c,$r,${figures[k]}]+=" ${f[k]}"
      done
    done
  done
  for ((r = 0; r < ${#row_label[@]}; ++r)); do
    for k in "${figures[@]}"; do
      # shellcheck disable=SC2086  # the runs are words on purpose
      med[$c,$r,$k]=$(median ${runs[$c,$r,$k]:-})
    done
  done
}

# --- failover --------------------------------------------------------------

declare -A failover=() elected=() failover_err=()
# Long enough for an election and the requests that waited through it.
failover_seconds=12

# Kills the leader during a run of mode BENCH_KILLS times, restarting it
# after each.
measure_failover() {
  local mode=$1 ports line killed n
  local -a f pids
  for ((n = 0; n < kills; ++n)); do
    if [[ $mode == etcd ]]; then
      ports=$(joined "${etcd_ports[@]}") pids=("${etcd_pids[@]}")
    else
      ports=$(joined "${group_ports[@]}") pids=("${group_pids[@]}")
    fi
    line=$(timeout "$run_timeout" "${pin[@]}" "$driver" "$mode" "$ports" "$clients" \
      "$spread_keys" "$failover_seconds" 0 1.5 "$(joined "${pids[@]}")" 2>/dev/null)
    read -ra f <<<"$line"
    if [[ $line == error:* ]]; then
      failover_err[$mode]=${line#error: }
    elif ((${#f[@]} == 9)) && [[ ${f[7]} =~ ^[0-2]$ ]]; then
      failover[$mode]+=" ${f[6]}" elected[$mode]+=" ${f[8]}"
    fi
    # Whichever node is gone comes back.
    for killed in 0 1 2; do
      if [[ $mode == etcd ]]; then
        kill -0 "${etcd_pids[killed]}" 2>/dev/null ||
          restart_etcd_member "$killed" || failover_err[$mode]="a member did not come back"
      else
        kill -0 "${group_pids[killed]}" 2>/dev/null ||
          restart_group_node "$killed" || failover_err[$mode]="a node did not come back"
      fi
    done
  done
}

# --- throughput: the group against a lone brindled -------------------------

tp_label=("SET -P 16" "LOCK -P 16")
declare -A tp=() tp_cpu=() tp_size=()

# One redis-benchmark run of case k against target t (0 the group's
# leader, 1 the lone brindled): "rate cpu_us_per_request".
tp_run() {
  local k=$1 t=$2 port n t0 t1 rate
  local -a pids args
  if ((t == 0)); then
    port=${group_ports[$(group_leader_index)]} pids=("${group_pids[@]}")
  else
    port=$single_port pids=("$single_pid")
  fi
  if ((k == 0)); then
    args=(-t set -r 100000)
  else
    args=(-r 100000 LOCK 'lk:__rand_int__' owner PX 5000)
  fi
  n=${tp_size[$k,$t]:-}
  if [[ -z $n ]]; then
    n=$(run_size "$port" 16 "${args[@]}")
    tp_size[$k,$t]=$n
  fi
  ((n > 0)) || { echo "- -"; return; }
  t0=$(ticks_of "${pids[@]}")
  rate=$(measure "$port" 16 "$n" "${args[@]}")
  t1=$(ticks_of "${pids[@]}")
  echo "$rate $(cpu_us "$t0" "$t1" "$n")"
}

group_leader_index() {
  local i
  for i in 0 1 2; do
    if timeout 2 redis-cli -h 127.0.0.1 -p "${group_ports[i]}" info group 2>/dev/null |
      grep -q 'group_role:leader'; then
      echo "$i"
      return
    fi
  done
  echo 0
}

measure_throughput() {
  local k t round line
  local -a f
  for ((round = 0; round < rounds; ++round)); do
    for k in 0 1; do
      for t in 0 1; do
        ((round % 2)) && t=$((1 - t))
        read -ra f <<<"$(tp_run "$k" "$t")"
        tp[$k,$t]+=" ${f[0]:--}" tp_cpu[$k,$t]+=" ${f[1]:--}"
      done
    done
  done
}

# --- the run ---------------------------------------------------------------

bench_begin
if ((two_cores)); then
  echo "cores: $cores (every server and the clients pinned to CPUs $pin_cpus of" \
    "the $(nproc) this script may use); load average at start: $(load)"
else
  echo "cores (nproc): $cores; load average at start: $(load)"
fi
start_group || { echo "skipped: the group did not start" >&2; exit 0; }
start_etcd || { echo "skipped: the etcd cluster did not start" >&2; exit 0; }
etcd_version=$(etcd --version 2>/dev/null | awk '/etcd Version/ { print $3 }')
echo "brindled group of 3 (ElectionTimeout=$election_ms Heartbeat=$heartbeat_ms," \
  "IntervalDelExpire=0); etcd $etcd_version, 3 members (--election-timeout" \
  "$election_ms --heartbeat-interval $heartbeat_ms, default snapshots, WAL fsynced);" \
  "$clients clients; runs of $seconds s; medians of $rounds rounds"
started_at=$SECONDS

if ((failover_only)); then
  kills=$((kills > 0 ? kills : 3))
  case_keys=() case_hold=()
fi
for ((c = 0; c < ${#case_keys[@]}; ++c)); do
  measure_case "$c"
done

if ((kills > 0)); then
  for mode in wait poll etcd; do
    measure_failover "$mode"
  done
fi

if ((!failover_only)); then
  start_brindled single IntervalDelExpire=0 || echo "note: the lone brindled did not start" >&2
  single_port=${ports[${#ports[@]} - 1]}
  single_pid=${target_pids[${#target_pids[@]} - 1]}
  measure_throughput
fi

if ((!failover_only)); then
  echo
  echo "Locks ($clients clients; CPU: utime + stime of the 3 server processes a grant;"
  echo "min/max: grants of the client with the fewest and the most; ratio: grants/s against etcd):"
  echo
  echo "| keys | hold us | mode | grants/s | ratio | p99 ms | min/max | CPU us/grant |"
  echo "| ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |"
  for ((c = 0; c < ${#case_keys[@]}; ++c)); do
    for ((r = 0; r < ${#row_label[@]}; ++r)); do
      if [[ -n ${err[$c,$r]:-} ]]; then
        echo "| ${case_keys[c]} | ${case_hold[c]} | ${row_label[r]} | error: ${err[$c,$r]} | | | | |"
        continue
      fi
      printf '| %s | %s | %s | %s | %s | %s | %s/%s | %s |\n' "${case_keys[c]}" \
        "${case_hold[c]}" "${row_label[r]}" "$(fmt %.0f "${med[$c,$r,rate]}")" \
        "$(ratio "${med[$c,$r,rate]}" "${med[$c,2,rate]}")" \
        "$(fmt %.2f "${med[$c,$r,p99]}")" "$(fmt %.0f "${med[$c,$r,min]}")" \
        "$(fmt %.0f "${med[$c,$r,max]}")" "$(fmt %.1f "${med[$c,$r,cpu]}")"
    done
  done
fi
if ((kills > 0)); then
  echo
  echo "Failover (leader SIGKILLed 1.5 s into a run of $spread_keys keys, no hold; kill to the"
  echo "first grant on a new connection; median of $kills; new leader: from the kill until"
  echo "a survivor leads, polled every 10 ms):"
  echo
  echo "| system | failover ms | runs | new leader after ms |"
  echo "| --- | ---: | --- | ---: |"
  for r in 0 1 2; do
    mode=${row_mode[r]}
    # shellcheck disable=SC2086  # the runs are words on purpose
    printf '| %s | %s | %s | %s |\n' "${row_label[r]}" "$(median ${failover[$mode]:-})" \
      "${failover[$mode]:-}${failover_err[$mode]:+ (error: ${failover_err[$mode]})}" \
      "$(median ${elected[$mode]:-})"
  done
fi
if ((!failover_only)); then
  echo
  echo "The group's leader against a lone brindled (redis-benchmark -c $clients -P 16"
  echo "-r 100000; CPU: of the 3 group processes, of the lone one):"
  echo
  echo "| case | group req/s | single req/s | group/single | group CPU us/req | single CPU us/req |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: |"
  for k in 0 1; do
    # shellcheck disable=SC2086  # the runs are words on purpose
    g=$(median ${tp[$k,0]:-}) s=$(median ${tp[$k,1]:-})
    # shellcheck disable=SC2086
    printf '| %s | %s | %s | %s | %s | %s |\n' "${tp_label[k]}" "$(fmt %.0f "$g")" \
      "$(fmt %.0f "$s")" "$(ratio "$g" "$s")" "$(fmt %.2f "$(median ${tp_cpu[$k,0]:-})")" \
      "$(fmt %.2f "$(median ${tp_cpu[$k,1]:-})")"
  done
fi
echo
echo "cores: $cores; load average at end: $(load); took $((SECONDS - started_at)) s"
exit 0
