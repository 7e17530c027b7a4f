#!/usr/bin/env bash
# Two fleets side by side on loopback: three brindled servers behind
# nutcracker (twemproxy) against three redis-servers behind nutcracker, with
# the same proxy configuration. redis-benchmark runs SET and GET of 16-byte
# values through each proxy (random keys over a keyspace, 50 clients,
# pipeline depth 1 and 16); the two fleets take turns over several rounds
# and each figure is the median. It prints requests per second of both, the
# ratio, the p99 latency of both, the CPU time per request of the three
# servers of each fleet and of each proxy, and how the keys spread over the
# servers.
#
#   bench/fleet_vs_redis.sh [--two-cores] [BIN_DIR]
#
# --two-cores pins the six servers, both proxies and redis-benchmark to the
# CPUs of BENCH_PIN (0,1). BIN_DIR holds brindled and libnetloom.so (default
# build/release/bin); this script builds nothing. Environment: BENCH_SECONDS
# (4: each run is sized from short calibration runs to last about this
# long), BENCH_ROUNDS (3), BENCH_CLIENTS (50), BENCH_THREADS (client
# threads; default half the cores, at least 2), BENCH_KEYSPACE (100000: -r
# of redis-benchmark), BENCH_SERVER_CONNECTIONS (1, nutcracker's default:
# connections the proxy opens to each server). Every benchmark run is killed
# after 4 x BENCH_SECONDS + 30 s.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.

# Not -e: a run that fails is shown as "-" and the others go on.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
two_cores=0
bin_dir=""
for arg in "$@"; do
  case "$arg" in
    --two-cores) two_cores=1 ;;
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
pin_cpus=${BENCH_PIN:-0,1}
if ((two_cores)); then
  bench_pin "$pin_cpus" || exit 2
fi
BENCH_SECONDS=${BENCH_SECONDS:-4}
bench_settings || exit 2
keyspace=${BENCH_KEYSPACE:-100000}
server_connections=${BENCH_SERVER_CONNECTIONS:-1}
[[ $keyspace =~ ^[1-9][0-9]{0,7}$ ]] || {
  echo "BENCH_KEYSPACE is a whole number from 1 to 99999999" >&2
  exit 2
}
[[ $server_connections =~ ^[1-9][0-9]?$ ]] || {
  echo "BENCH_SERVER_CONNECTIONS is a whole number from 1 to 99" >&2
  exit 2
}
bench_have_tools || exit 0
[[ -x $bin_dir/brindled ]] || {
  echo "skipped: no brindled in $bin_dir (build the brindled target)" >&2
  exit 0
}
# Debian installs the proxy in /usr/sbin, which not every PATH holds.
nutcracker=$(command -v nutcracker || { [[ -x /usr/sbin/nutcracker ]] && echo /usr/sbin/nutcracker; })
[[ -n $nutcracker ]] || {
  echo "skipped: nutcracker is missing (apt-get install nutcracker)" >&2
  exit 0
}
hz=$(getconf CLK_TCK)

# As data_vs_redis.sh --deferred-snapshots: no sweeper, and no size-triggered
# snapshot in a run.
brindled_settings=(IntervalDelExpire=0 RespLogMaxSize=4000000)

# The fleets, index f: 0 the redis-servers, 1 the brindled servers; their
# targets (indexes into lib.sh's names, ports and target_pids), proxy port,
# proxy pid and proxy stats port.
fleet_name=(redis-server brindled)
fleet_targets=("" "")
proxy_port=() proxy_pid=() stats_port=()

# Writes the proxy configuration of fleet f (the README's, but a time-out
# that a loaded machine does not reach) and starts nutcracker on it.
# Returns 1 after a note when it does not answer.
start_proxy() {
  local f=$1 i port stats conf log n=0
  if ! port=$(free_port) || ! stats=$(free_port); then
    echo "note: no free port" >&2
    return 1
  fi
  conf=$work/fleet-$f.yml
  log=$work/nutcracker-$f.log
  {
    echo "fleet:"
    echo "  listen: 127.0.0.1:$port"
    echo "  redis: true"
    echo "  hash: fnv1a_64"
    echo "  distribution: ketama"
    echo "  auto_eject_hosts: true"
    echo "  server_failure_limit: 3"
    echo "  server_retry_timeout: 30000"
    echo "  timeout: 5000"
    echo "  server_connections: $server_connections"
    echo "  servers:"
    # Named the same in both fleets, so both place every key alike.
    for i in ${fleet_targets[f]}; do
      echo "   - 127.0.0.1:${ports[i]}:1 server-$n"
      n=$((n + 1))
    done
  } >"$conf"
  "$nutcracker" -t -c "$conf" >/dev/null 2>&1 || {
    echo "note: nutcracker refused $conf" >&2
    return 1
  }
  "${pin[@]}" "$nutcracker" -c "$conf" -o "$log" -s "$stats" -a 127.0.0.1 -i 1000 \
    -p "$work/nutcracker-$f.pid" </dev/null >/dev/null 2>&1 &
  proxy_pid[f]=$!
  # stop_targets stops it with the servers.
  server_pids+=("${proxy_pid[f]}")
  proxy_port[f]=$port stats_port[f]=$stats
  # The proxy answers PING itself; a SET shows that it reaches a server.
  if wait_ready "$port" "${proxy_pid[f]}" &&
    [[ $(timeout 5 redis-cli -h 127.0.0.1 -p "$port" set fleet:probe 1 2>/dev/null) == OK ]] &&
    [[ $(timeout 5 redis-cli -h 127.0.0.1 -p "$port" del fleet:probe 2>/dev/null) == 1 ]]; then
    return 0
  fi
  echo "note: the proxy of the ${fleet_name[f]} fleet did not answer on port $port" >&2
  tail -5 "$log" 2>/dev/null | sed 's/^/  /' >&2
  return 1
}

# Starts the six servers and both proxies; returns 1 after a note when any
# does not answer.
start_fleets() {
  local f i
  for f in 0 1; do
    for i in 0 1 2; do
      fleet_targets[f]+="${#names[@]} "
      if ((f == 0)); then
        start_redis_server "redis-server $i" || return 1
      else
        start_brindled "brindled $i" "${brindled_settings[@]}" || return 1
      fi
    done
    start_proxy "$f" || return 1
  done
}

# CPU ticks (utime + stime) of the servers of fleet f together, or nothing
# when one has ended.
fleet_ticks() {
  local i t sum=0
  for i in ${fleet_targets[$1]}; do
    t=$(cpu_ticks "${target_pids[i]}")
    [[ -n $t ]] || return 0
    sum=$((sum + t))
  done
  echo "$sum"
}

# µs of CPU per request from two tick counts and the run's requests, or "-".
per_request() {
  [[ -n $1 && -n $2 && $4 != - ]] || { echo -; return; }
  awk -v a="$1" -v b="$2" -v hz="$hz" -v n="$3" \
    'BEGIN { printf "%.2f\n", (b - a) * 1e6 / hz / n }'
}

# The proxy's own counters of trouble with its servers (from its stats
# port, JSON, refreshed every second), summed over the servers, e.g.
# "forward_error 0, server_eof 0, server_err 0, server_timedout 0,
# server_ejects 0", or "-".
proxy_trouble() {
  local stats
  stats=$(timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && cat <&3" 2>/dev/null) ||
    true
  [[ -n $stats ]] || { echo -; return; }
  # shellcheck disable=SC2016  # an awk program
  tr ',{}' '\n' <<<"$stats" | awk -F: '
    BEGIN { n = split("forward_error server_eof server_err server_timedout server_ejects", name, " ") }
    { gsub(/[" ]/, ""); sum[$1] += $2 }
    END {
      for (i = 1; i <= n; ++i) printf "%s%s %d", (i > 1 ? ", " : ""), name[i], sum[name[i]]
      print ""
    }'
}

# A number printed with awk's FORMAT, or "-".
fmt() {
  if [[ $2 == - || -z $2 ]]; then
    echo "-"
  else
    awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'
  fi
}

# The cases: SET then GET (which reads the keys the SET runs wrote) at each
# depth. Only commands the proxy forwards.
case_label=("SET 16 B, pipeline 1" "GET 16 B, pipeline 1" "SET 16 B, pipeline 16"
  "GET 16 B, pipeline 16")
case_pipeline=(1 1 16 16)
case_test=(set get set get)

run_fleets() {
  local f c round order t0 t1 p0 p1 rps p99
  local -A size=() rps_runs=() p99_runs=() cpu_runs=() proxy_runs=()
  for f in 0 1; do
    for c in "${!case_label[@]}"; do
      size[$f,$c]=$(run_size "${proxy_port[f]}" "${case_pipeline[c]}" \
        -r "$keyspace" -t "${case_test[c]}" -d 16)
    done
  done
  for ((round = 0; round < rounds; ++round)); do
    # Taking turns, in the other order every second round, spreads whatever
    # else the machine does over both fleets.
    order="0 1"
    ((round % 2)) && order="1 0"
    for f in $order; do
      for c in "${!case_label[@]}"; do
        ((${size[$f,$c]:-0} > 0)) || continue
        t0=$(fleet_ticks "$f") p0=$(cpu_ticks "${proxy_pid[f]}")
        read -r rps p99 <<<"$(bench_run "${proxy_port[f]}" "${case_pipeline[c]}" \
          "${size[$f,$c]}" -r "$keyspace" -t "${case_test[c]}" -d 16)"
        t1=$(fleet_ticks "$f") p1=$(cpu_ticks "${proxy_pid[f]}")
        rps_runs[$f,$c]+=" $rps" p99_runs[$f,$c]+=" $p99"
        cpu_runs[$f,$c]+=" $(per_request "$t0" "$t1" "${size[$f,$c]}" "$rps")"
        proxy_runs[$f,$c]+=" $(per_request "$p0" "$p1" "${size[$f,$c]}" "$rps")"
      done
    done
  done
  printf '%-22s %12s %12s %7s %19s %19s %19s\n' case "redis fleet" "brindled fleet" ratio \
    "p99 ms ours/redis" "servers' CPU us" "proxy's CPU us"
  local -a m
  for c in "${!case_label[@]}"; do
    m=()
    for f in 0 1; do
      # shellcheck disable=SC2086  # the runs are words on purpose
      m+=("$(median ${rps_runs[$f,$c]:-})" "$(median ${p99_runs[$f,$c]:-})"
        "$(median ${cpu_runs[$f,$c]:-})" "$(median ${proxy_runs[$f,$c]:-})")
    done
    printf '%-22s %12s %12s %7s %9s /%8s %9s /%8s %9s /%8s\n' "${case_label[c]}" \
      "$(fmt %.0f "${m[0]}")" "$(fmt %.0f "${m[4]}")" "$(ratio "${m[4]}" "${m[0]}")" \
      "$(fmt %.2f "${m[5]}")" "$(fmt %.2f "${m[1]}")" \
      "$(fmt %.1f "${m[6]}")" "$(fmt %.1f "${m[2]}")" \
      "$(fmt %.1f "${m[7]}")" "$(fmt %.1f "${m[3]}")"
  done
  echo "(requests per second through the proxy; ratio: brindled fleet / redis fleet;"
  echo " p99: the median of the runs' 99th percentile latencies; CPU: utime + stime per"
  echo " request in µs, of the three servers together and of the proxy, ours / redis;"
  echo " - for no figure)"
}

# Keys per server after the runs, and the proxy's counters.
report_spread() {
  local f i line
  # The counters are the proxy's snapshot of each second.
  sleep 1.2
  for f in 0 1; do
    line="${fleet_name[f]} fleet: keys per server"
    for i in ${fleet_targets[f]}; do
      target_alive "$i" || true
      line+=" $(dbsize "${ports[i]}")"
    done
    echo "$line; proxy: $(proxy_trouble "${stats_port[f]}")"
  done
}

bench_begin
if ((two_cores)); then
  echo "cores: $cores (servers, proxies and redis-benchmark pinned to CPUs $pin_cpus of" \
    "the $(nproc) this script may use); load average at start: $(load)"
else
  echo "cores (nproc): $cores; load average at start: $(load)"
fi
echo "$($nutcracker -V 2>&1 | head -1); redis-benchmark -c $clients --threads $client_threads" \
  "-r $keyspace -d 16; runs of about $seconds s, medians of $rounds rounds;" \
  "server_connections $server_connections"
echo "brindled.ini: Port and ${brindled_settings[*]}"
if start_fleets; then
  run_fleets
  report_spread
else
  echo "skipped: the fleets did not all start" >&2
fi
stop_targets
echo
echo "load average at end: $(load)"
exit 0
