# Shell functions shared by the benchmarks in this directory: the BENCH_*
# settings, free loopback ports, redis-server and brindled started side by
# side, redis-benchmark runs sized to equal lengths, medians and ratios, and
# every server stopped on exit. Sourced by the scripts, not run.
#
# Globals it sets: pin (from bench_pin), cores seconds rounds clients
# client_threads run_timeout (from bench_settings), work (the run's temporary
# directory), the targets started and answering, index by index: names ports
# target_pids, and brindled_dir, console_fd and spawned_pid for the brindled
# started last.
# shellcheck shell=bash

# The command prefix that pins the servers and redis-benchmark to CPUs
# (taskset -c LIST), empty for none; set by bench_pin.
pin=()

# Pins every server and redis-benchmark run started from now on to the
# CPUs of LIST (taskset's list form, 0,1 or 2-5). Returns 1 after a message
# when taskset is missing or cannot use that list here.
bench_pin() {
  local list=$1
  command -v taskset >/dev/null || {
    echo "taskset is missing (apt-get install util-linux)" >&2
    return 1
  }
  if [[ ! $list =~ ^[0-9][0-9,-]*$ ]] || ! taskset -c "$list" true 2>/dev/null; then
    echo "cannot pin to CPUs $list here (taskset -c $list failed)" >&2
    return 1
  fi
  pin=(taskset -c "$list")
}

# Reads BENCH_SECONDS (5), BENCH_ROUNDS (3), BENCH_CLIENTS (50) and
# BENCH_THREADS (client threads; nproc/2, at least 2). Returns 1 after a
# message when one is not a whole number from 1 to 999. cores counts the
# CPUs the servers may run on: those of the pin when there is one.
bench_settings() {
  local half value
  cores=$("${pin[@]}" nproc)
  seconds=${BENCH_SECONDS:-5}
  rounds=${BENCH_ROUNDS:-3}
  clients=${BENCH_CLIENTS:-50}
  half=$((cores / 2))
  client_threads=${BENCH_THREADS:-$((half < 2 ? 2 : half))}
  for value in "$seconds" "$rounds" "$clients" "$client_threads"; do
    [[ $value =~ ^[1-9][0-9]{0,2}$ ]] || {
      echo "BENCH_* values are whole numbers from 1 to 999" >&2
      return 1
    }
  done
  # Every redis-benchmark run is killed after this long.
  run_timeout=$((4 * seconds + 30))
}

# Sets bin_dir to the absolute form of the directory given (or the default
# one). Returns 1 after a message when it does not exist.
bench_bin_dir() {
  local requested=$1
  bin_dir=$(cd "$requested" 2>/dev/null && pwd) || {
    echo "no such directory: $requested" >&2
    return 1
  }
}

# Returns 1 after a "skipped" message when redis-server or redis-tools are
# missing, or libnetloom.so is not in bin_dir.
bench_have_tools() {
  local tool
  for tool in redis-server redis-benchmark redis-cli; do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is missing (apt-get install redis-server redis-tools)" >&2
      return 1
    fi
  done
  if [[ ! -f $bin_dir/libnetloom.so ]]; then
    echo "skipped: no libnetloom.so in $bin_dir (build the netloom target)" >&2
    return 1
  fi
}

names=()
ports=()
target_pids=()
server_pids=()
console_fds=()
started=0
used_ports=" "

# Creates the run's directory and the traps that stop every server started.
bench_begin() {
  work=$(mktemp -d /tmp/brindled-bench.XXXXXX)
  trap bench_end EXIT
  trap 'exit 130' INT TERM
  # Listeners go below the ephemeral range when there is room, so that no
  # client connection of this machine holds the port already.
  read -r ephemeral_low ephemeral_high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null ||
    { ephemeral_low=32768; ephemeral_high=60999; }
  if ((ephemeral_low > 11024)); then
    port_base=10000 port_span=$((ephemeral_low - 11000))
  else
    port_base=$((ephemeral_high + 1)) port_span=$((65535 - ephemeral_high))
  fi
}

# shellcheck disable=SC2317  # run by the EXIT trap
bench_end() {
  stop_targets
  rm -rf "$work"
}

# Stops every target started (SIGTERM, then SIGKILL after 5 s) and forgets
# them. A sanitizer build reports at exit; its report is shown, not deleted.
# shellcheck disable=SC2317  # also run by the EXIT trap
stop_targets() {
  local pid log fd
  for pid in "${server_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${server_pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for log in "$work"/*.log; do
    [[ -f $log ]] || continue
    if grep -qE 'Sanitizer|runtime error' "$log"; then
      echo "note: $(basename "$log" .log) reported:" >&2
      # brindled's own timestamped console lines interleave with the report.
      grep -v '^\[[0-9-]* [0-9:]*\]' "$log" | grep -E -A12 'Sanitizer|runtime error' |
        head -60 | sed 's/^/  /' >&2
    fi
    rm -f "$log"
  done
  for fd in "${console_fds[@]}"; do
    exec {fd}>&-
  done
  names=() ports=() target_pids=() server_pids=() console_fds=()
}

# Returns 1 after a note (once per target) when target i has ended; a
# crash shows as its signal.
gone_noted=" "
target_alive() {
  local i=$1 status state
  # A child that ended but is not reaped yet still answers kill -0.
  state=$(awk '/^State:/ { print $2 }' "/proc/${target_pids[i]}/status" 2>/dev/null)
  [[ -n $state && $state != Z ]] && return 0
  if [[ $gone_noted != *" ${target_pids[i]} "* ]]; then
    gone_noted+="${target_pids[i]} "
    wait "${target_pids[i]}" 2>/dev/null
    status=$?
    if ((status > 128)); then
      echo "note: ${names[i]} ended by signal $((status - 128))" \
        "($(kill -l $((status - 128)) 2>/dev/null))" >&2
    else
      echo "note: ${names[i]} ended with status $status" >&2
    fi
  fi
  return 1
}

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

# Adds the server just started as a target once it answers; returns 1 after
# a note (with the end of its output) when it does not.
start_target() {
  local name=$1 port=$2 pid=$3 log=$4
  [[ " ${server_pids[*]} " == *" $pid "* ]] || server_pids+=("$pid")
  if wait_ready "$port" "$pid"; then
    names+=("$name")
    ports+=("$port")
    target_pids+=("$pid")
    return 0
  fi
  echo "note: $name did not answer PING on port $port; skipped" >&2
  [[ -f $log ]] && sed 's/^/  /' "$log" | tail -5 >&2
  return 1
}

# Sets log to the output file of the next server NAME, unique in the run.
next_log() {
  started=$((started + 1))
  log=$work/$1.$started.log
}

# Starts redis-server, without persistence, on a free port as target NAME.
# Further arguments are options for it, after these (--appendonly yes, --dir
# DIR), so that they override them.
start_redis_server() {
  local name=$1 port log
  shift
  port=$(free_port) || { echo "note: no free port" >&2; return 1; }
  next_log "$name"
  spawn_redis_server "$port" "$log" "$@"
  start_target "$name" "$port" "$spawned_pid" "$log"
}

# Runs redis-server on PORT in the background with its output to LOG, as
# start_redis_server does, and sets spawned_pid, without waiting for it to
# answer.
spawn_redis_server() {
  local port=$1 log=$2
  shift 2
  "${pin[@]}" redis-server --save '' --appendonly no --port "$port" --bind 127.0.0.1 \
    --daemonize no "$@" </dev/null >"$log" 2>&1 &
  spawned_pid=$!
  server_pids+=("$spawned_pid")
}

# Starts brindled from bin_dir on a free port as target NAME; the further
# arguments are lines for the [setting] section of its brindled.ini. Sets
# brindled_dir to the directory it runs in.
start_brindled() {
  local name=$1 port log
  shift
  port=$(free_port) || { echo "note: no free port" >&2; return 1; }
  next_log "$name"
  # The server reads brindled.ini and writes its log and backlog beside the
  # executable, so each one runs from a copy of its own.
  brindled_dir=${log%.log}
  mkdir -p "$brindled_dir"
  cp "$bin_dir/brindled" "$bin_dir/libnetloom.so" "$brindled_dir/"
  { printf '[setting]\nPort=%d\n' "$port"; printf '%s\n' "$@"; } \
    >"$brindled_dir/brindled.ini"
  spawn_brindled "$brindled_dir" "$log"
  start_target "$name" "$port" "$spawned_pid" "$log"
}

# Runs the brindled in DIR (set up by start_brindled; its brindled.ini may
# have been changed since) in the background with its output to LOG, and
# sets spawned_pid, without waiting for it to answer. Its console reads
# standard input; a FIFO held open here keeps it from seeing end of input
# while it runs, and console_fd is the end to write commands to.
spawn_brindled() {
  local dir=$1 log=$2 fifo=$1.console fd
  [[ -p $fifo ]] || mkfifo "$fifo"
  exec {fd}<>"$fifo"
  console_fds+=("$fd")
  # shellcheck disable=SC2034  # for the scripts that source this
  console_fd=$fd
  (cd "$dir" && exec "${pin[@]}" ./brindled) <"$fifo" >"$log" 2>&1 &
  spawned_pid=$!
  server_pids+=("$spawned_pid")
}

# Stops one server started here: SIGTERM, then SIGKILL after SECONDS (5).
# brindled takes a snapshot on its way out, which with many keys takes a
# while.
stop_server() {
  local pid=$1 tenths=$((${2:-5} * 10))
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq "$tenths"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# Keys in the database of the server on port, or "-".
dbsize() {
  local reply
  reply=$(timeout 30 redis-cli -h 127.0.0.1 -p "$1" dbsize 2>/dev/null)
  [[ $reply =~ ^[0-9]+$ ]] && echo "$reply" || echo "-"
}

# Sends COUNT SETs through one connection to port and prints how many were
# answered +OK. PROGRAM, an awk program, prints the requests first .. first
# + n - 1 of a window (awk variables first and n; the -v assignments after
# PROGRAM come before it). The requests go pipelined in windows of
# load_window (10000), each window's replies read before the next is sent,
# so that a server does not hold the whole load as unread input (which
# would count as memory per key); each window gives up after 60 s.
# redis-cli --pipe is not used: the empty line it sends before its closing
# ECHO is malformed input to brindled.
pipe_sets() {
  local port=$1 count=$2 program=$3 window=${load_window:-10000}
  shift 3
  local fd first size answered=0 got
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || { echo 0; return; }
  for ((first = 0; first < count; first += window)); do
    size=$((count - first < window ? count - first : window))
    timeout 60 awk -v first="$first" -v n="$size" "$@" "$program" >&"$fd" || break
    # Every reply is "+OK\r\n"; reading exactly that many bytes ends the window.
    got=$(timeout 60 head -c $((5 * size)) <&"$fd" | grep -c '^+OK')
    answered=$((answered + got))
    ((got == size)) || break
  done
  exec {fd}>&-
  echo "$answered"
}

# Sets key:0 .. key:COUNT-1 to 100-byte values through one connection to
# port (pipe_sets) and prints how many were answered +OK. The values are all
# "vvv..." or, with KIND varied, one of 1000 strings of random letters
# each, which a snapshot cannot compress away.
load_keys() {
  local port=$1 count=$2 kind=${3:-same}
  # shellcheck disable=SC2016  # an awk program
  pipe_sets "$port" "$count" 'BEGIN {
      v = sprintf("%100s", ""); gsub(/ /, "v", v)
      pool = (kind == "varied") ? 1000 : 1
      srand(7)
      for (p = 0; p < pool; ++p) {
        if (kind != "varied") { value[p] = v; continue }
        value[p] = ""
        for (c = 0; c < 100; ++c) value[p] = value[p] sprintf("%c", 97 + int(rand() * 26))
      }
      for (i = first; i < first + n; ++i) {
        k = "key:" i
        printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$100\r\n%s\r\n", length(k), k,
          value[i % pool]
      } }' -v kind="$kind"
}

# ", goal <= 1.5x: met" and the like, or nothing without a goal. SENSE is
# min (the figure must reach the goal) or max (it must stay within it).
verdict() {
  local value=${1%x} goal=$2 sense=$3
  [[ -z $goal ]] && return
  local bound
  bound="goal $([[ $sense == min ]] && echo '>=' || echo '<=') ${goal}x"
  if [[ $value == - ]]; then
    echo "  ($bound: no figure)"
  elif awk -v v="$value" -v g="$goal" -v s="$sense" \
    'BEGIN { exit !((s == "min") ? v >= g : v <= g) }'; then
    echo "  ($bound: met)"
  else
    echo "  ($bound: not met)"
  fi
}

# One redis-benchmark run against port at this pipeline depth: prints its
# requests per second and its p99 latency in ms, each "-" when the run
# failed or did not report it. The further arguments select the test (-t set
# -d 16, or a command of its own). Clients: run_clients when the caller sets
# it, else clients; client threads: run_threads, else client_threads.
# redis-benchmark's own messages (it stops at the first error reply, "Error
# from server: ...") go to the file run_errors when the caller sets it. The
# columns are found by the names in the CSV header, which not every version
# prints alike; without a header the second column is the rate and there is
# no p99.
bench_run() {
  local port=$1 pipeline=$2 requests=$3
  shift 3
  # shellcheck disable=SC2016  # an awk program
  timeout "$run_timeout" "${pin[@]}" redis-benchmark -h 127.0.0.1 -p "$port" \
    -c "${run_clients:-$clients}" -n "$requests" -P "$pipeline" \
    --threads "${run_threads:-$client_threads}" --csv "$@" 2>"${run_errors:-/dev/null}" | awk -F '","' '
    { sub(/\r$/, ""); sub(/^"/, ""); sub(/"$/, "") }
    !header && $1 == "test" { for (i = 1; i <= NF; ++i) column[$i] = i; header = 1; next }
    !done && NF >= 2 {
      rps = header ? $(column["rps"]) : $2
      if (header && ("p99_latency_ms" in column)) p99 = $(column["p99_latency_ms"])
      done = 1
    }
    END {
      if (rps !~ /^[0-9]+([.][0-9]*)?$/) rps = "-"
      if (p99 !~ /^[0-9]+([.][0-9]*)?$/) p99 = "-"
      print rps, p99
    }'
}

# Requests per second of one bench_run, or "-" when it failed.
measure() {
  local rps
  read -r rps _ <<<"$(bench_run "$@")"
  echo "${rps:--}"
}

# CPU time the process has used in user and kernel mode, all its threads
# together, in clock ticks (getconf CLK_TCK a second), or nothing when it
# has ended. The name in /proc/PID/stat may hold spaces; the fields counted
# start after its closing parenthesis.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # After the name: state is field 3 of stat(5), utime 14 and stime 15.
  awk '{ print $12 + $13 }' <<<"$stat"
}

# cpu_ticks and the time of its children that have ended and been waited
# for (cutime 16 and cstime 17 of stat(5)): a server that forks to write
# its data (brindled's snapshot, redis-server's AOF rewrite) pays for the
# child too. A child still running when it is read counts later.
cpu_ticks_with_children() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  awk '{ print $12 + $13 + $14 + $15 }' <<<"$stat"
}

# Requests for a run of about $seconds with measure's arguments (without
# the count). redis-benchmark's elapsed time is coarse (short runs come out
# in steps of up to half a second), so every target gets runs of the same
# length rather than the same count, sized from two short runs: a fixed one,
# then one of about a second. The fixed one is short enough for a server
# of a few thousand requests a second to finish within run_timeout. 0 when
# a run failed.
run_size() {
  local port=$1 pipeline=$2 rate length requests
  shift 2
  rate=$(measure "$port" "$pipeline" $((5000 * pipeline)) "$@")
  for length in 1 "$seconds"; do
    [[ $rate == - ]] && { echo 0; return; }
    requests=$(awk -v r="$rate" -v s="$length" -v c="$clients" 'BEGIN {
      n = int(r * s); if (n < 20 * c) n = 20 * c; print n }')
    ((length == 1)) && rate=$(measure "$port" "$pipeline" "$requests" "$@")
  done
  echo "$requests"
}

# Median of the numbers given ("-" for a failed run counts as none).
median() {
  printf '%s\n' "$@" | grep -v -e '^-$' -e '^$' | sort -g |
    awk '{ v[NR] = $1 } END {
      if (NR == 0) print "-"
      else if (NR % 2) print v[(NR + 1) / 2]
      else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# a / b as "1.23x", or "-" when either is missing.
ratio() {
  [[ $1 == - || $2 == - || -z $1 || -z $2 ]] && { echo "-"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'
}

# Other work on the machine moves the figures; the load shows how much.
load() { cut -d' ' -f1-3 /proc/loadavg; }
