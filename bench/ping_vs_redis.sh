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
      sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
      exit 0 ;;
    -*) echo "unknown option: $arg" >&2; exit 2 ;;
    *) bin_dir=$arg ;;
  esac
done
bin_dir=${bin_dir:-$root/build/release/bin}
requested_dir=$bin_dir
bin_dir=$(cd "$bin_dir" 2>/dev/null && pwd) || {
  echo "no such directory: $requested_dir" >&2
  exit 2
}

cores=$(nproc)
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
clients=${BENCH_CLIENTS:-50}
half=$((cores / 2))
client_threads=${BENCH_THREADS:-$((half < 2 ? 2 : half))}
for value in "$seconds" "$rounds" "$clients" "$client_threads"; do
  [[ $value =~ ^[1-9][0-9]{0,2}$ ]] || {
    echo "BENCH_* values are whole numbers from 1 to 999" >&2
    exit 2
  }
done
run_timeout=$((4 * seconds + 30))

for tool in redis-server redis-benchmark redis-cli; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (apt-get install redis-server redis-tools)" >&2
    exit 0
  fi
done
if [[ ! -f $bin_dir/libnetloom.so ]]; then
  echo "skipped: no libnetloom.so in $bin_dir (build the netloom target)" >&2
  exit 0
fi
((want_pong)) && [[ ! -x $bin_dir/netloom_pong ]] && {
  echo "note: no netloom_pong in $bin_dir; responder skipped" >&2
  want_pong=0
}
((want_brindled)) && [[ ! -x $bin_dir/brindled ]] && {
  echo "note: no brindled in $bin_dir; brindled skipped" >&2
  want_brindled=0
}

work=$(mktemp -d /tmp/brindled-bench.XXXXXX)
pids=()
# shellcheck disable=SC2317  # run by the EXIT trap
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    # Up to 5 s for a clean stop, then no more patience.
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
  # A sanitizer build reports at exit; show it rather than delete it.
  local log
  for log in "$work"/*.log; do
    [[ -f $log ]] || continue
    if grep -qE 'Sanitizer|runtime error' "$log"; then
      echo "note: $(basename "$log" .log) reported:" >&2
      grep -E -A12 'Sanitizer|runtime error' "$log" | head -60 | sed 's/^/  /' >&2
    fi
  done
  [[ -n ${console_fd:-} ]] && exec {console_fd}>&-
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

used_ports=" "
# Listeners go below the ephemeral range when there is room, so that no
# client connection of this machine holds the port already.
read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
  { ephemeral_low=32768; ephemeral_high=60999; }
if ((ephemeral_low > 11024)); then
  port_base=10000 port_span=$((ephemeral_low - 11000))
else
  port_base=$((ephemeral_high + 1)) port_span=$((65535 - ephemeral_high))
fi
# A loopback TCP port no socket uses, not handed out before in this run.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((port_base + RANDOM % port_span))
    [[ $used_ports == *" $port "* ]] && continue
    if [[ -z $(ss -Htan "sport = :$port" 2>/dev/null) ]]; then
      used_ports+="$port "
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Waits until the server on port answers PING; gives up after 10 s.
wait_ready() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    [[ $(timeout 2 redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null) == PONG ]] &&
      return 0
    sleep 0.1
  done
  return 1
}

# Targets: name, port, pid.
names=()
ports=()

start_target() {
  local name=$1 port=$2 pid=$3
  pids+=("$pid")
  if wait_ready "$port" "$pid"; then
    names+=("$name")
    ports+=("$port")
  else
    echo "note: $name did not answer PING on port $port; skipped" >&2
    [[ -f $work/$name.log ]] && sed 's/^/  /' "$work/$name.log" | tail -5 >&2
  fi
}

port=$(free_port) || { echo "skipped: no free port" >&2; exit 0; }
redis-server --save '' --appendonly no --port "$port" --bind 127.0.0.1 \
  --daemonize no </dev/null >"$work/redis-server.log" 2>&1 &
start_target redis-server "$port" $!

if ((want_pong)); then
  port=$(free_port) || { echo "skipped: no free port" >&2; exit 0; }
  "$bin_dir/netloom_pong" "$port" </dev/null >"$work/netloom_pong.log" 2>&1 &
  start_target netloom_pong "$port" $!
fi

if ((want_brindled)); then
  port=$(free_port) || { echo "skipped: no free port" >&2; exit 0; }
  # The server reads brindled.ini and writes its log and backlog beside the
  # executable, so it runs from a copy of its own.
  mkdir -p "$work/brindled"
  cp "$bin_dir/brindled" "$bin_dir/libnetloom.so" "$work/brindled/"
  printf '[setting]\nPort=%d\n' "$port" >"$work/brindled/brindled.ini"
  # Its console reads standard input; a FIFO held open here keeps it from
  # seeing end of input while it runs.
  mkfifo "$work/console"
  exec {console_fd}<>"$work/console"
  (cd "$work/brindled" && exec ./brindled) <"$work/console" \
    >"$work/brindled.log" 2>&1 &
  start_target brindled "$port" $!
fi

if [[ ${names[0]:-} != redis-server ]]; then
  echo "skipped: redis-server did not start" >&2
  exit 0
fi

# Requests per second of one redis-benchmark run, or "-" when it failed.
measure() {
  local port=$1 pipeline=$2 requests=$3 line
  line=$(timeout "$run_timeout" redis-benchmark -h 127.0.0.1 -p "$port" \
    -t ping_mbulk -c "$clients" -n "$requests" -P "$pipeline" \
    --threads "$client_threads" --csv 2>/dev/null | grep '^"PING_MBULK"')
  line=${line#\"PING_MBULK\",\"}
  line=${line%%\"*}
  [[ $line =~ ^[0-9.]+$ ]] && echo "$line" || echo "-"
}

# Requests for a run of about $seconds against this target at this depth.
# redis-benchmark's elapsed time is coarse (short runs come out in steps of
# up to half a second), so every target gets runs of the same length rather
# than the same count, sized from two short runs: a fixed one, then one of
# about a second.
run_size() {
  local port=$1 pipeline=$2 rate length requests
  rate=$(measure "$port" "$pipeline" $((50000 * pipeline)))
  for length in 1 "$seconds"; do
    [[ $rate == - ]] && { echo 0; return; }
    requests=$(awk -v r="$rate" -v s="$length" -v c="$clients" 'BEGIN {
      n = int(r * s); if (n < 20 * c) n = 20 * c; print n }')
    ((length == 1)) && rate=$(measure "$port" "$pipeline" "$requests")
  done
  echo "$requests"
}

# Median of the numbers given ("-" for a failed run counts as none).
median() {
  printf '%s\n' "$@" | grep -v '^-$' | sort -g |
    awk '{ v[NR] = $1 } END {
      if (NR == 0) print "-"
      else if (NR % 2) print v[(NR + 1) / 2]
      else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
  [[ $1 == - || $2 == - ]] && { echo "-"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'
}

# Other work on the machine moves the figures; the load shows how much.
load() { cut -d' ' -f1-3 /proc/loadavg; }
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
    sizes+=("$(run_size "${ports[i]}" "$pipeline")")
  done
  # Taking turns spreads whatever else the machine is doing over all targets.
  declare -A runs=()
  for ((round = 0; round < rounds; ++round)); do
    for ((i = 0; i < ${#names[@]}; ++i)); do
      if ((sizes[i] > 0)); then
        runs[$i]+=" $(measure "${ports[i]}" "$pipeline" "${sizes[i]}")"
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
