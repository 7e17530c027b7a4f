#!/usr/bin/env bash
# The multi-key commands, INCR, transactions and SCAN of brindled side by
# side with redis-server, on loopback: requests per second, p99 latency and
# CPU time per request of MGET and MSET of 10 keys and of INCR at pipeline
# depths 1 and 16, of MULTI with 5 SETs and EXEC, of a full SCAN over a
# million keys, and of SET at pipeline 1 alone and beside a connection that
# loops full SCANs. A case a server answers with an error reply shows
# "error: <reply>" for it instead of a figure.
#
#   bench/multikey_vs_redis.sh [--two-cores] [BIN_DIR]
#
# --two-cores pins both servers and the clients to CPUs BENCH_PIN (0,1).
# BIN_DIR holds brindled, libnetloom.so and brindled_multikey (default
# build/release/bin); this script builds nothing. Environment:
# BENCH_SECONDS (4: each run lasts about this long), BENCH_ROUNDS (3: the
# servers take turns this many times and each reports its median),
# BENCH_CLIENTS (50), BENCH_THREADS (client threads; default half the
# cores, at least 2), BENCH_KEYSPACE (100000: the random keys of MGET,
# MSET, INCR and the transactions), BENCH_SCAN_KEYS (1000000: keys loaded
# before the runs; SCAN walks them and the SET runs write them),
# BENCH_SCAN_COUNT (1000: SCAN's COUNT), BENCH_WINDOW (10000: requests the
# load sends before it reads their replies), BENCH_BRINDLED_AS_REDIS (1: a
# second redis-server takes brindled's place, to try the whole script
# before brindled has the commands). Every run is killed after
# 4 x BENCH_SECONDS + 30 s, the load after 300 s.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they are;
# it exits non-zero only on a usage error.
set -u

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
# Runs of 4 s keep a whole run near four minutes.
BENCH_SECONDS=${BENCH_SECONDS:-4}
bench_settings || exit 2
keyspace=${BENCH_KEYSPACE:-100000}
scan_keys=${BENCH_SCAN_KEYS:-1000000}
scan_count=${BENCH_SCAN_COUNT:-1000}
load_window=${BENCH_WINDOW:-10000}
for value in "$keyspace" "$scan_keys" "$scan_count" "$load_window"; do
  [[ $value =~ ^[1-9][0-9]{0,7}$ ]] || {
    echo "BENCH_KEYSPACE, BENCH_SCAN_KEYS, BENCH_SCAN_COUNT and BENCH_WINDOW are" \
      "whole numbers from 1 to 99999999" >&2
    exit 2
  }
done
((keyspace <= scan_keys)) || {
  echo "BENCH_KEYSPACE is at most BENCH_SCAN_KEYS: MGET reads the keys loaded" >&2
  exit 2
}
as_redis=${BENCH_BRINDLED_AS_REDIS:-0}
[[ $as_redis =~ ^[01]$ ]] || { echo "BENCH_BRINDLED_AS_REDIS is 0 or 1" >&2; exit 2; }
bench_have_tools || exit 0
tools=(brindled_multikey)
((as_redis)) || tools+=(brindled)
for tool in "${tools[@]}"; do
  [[ -x $bin_dir/$tool ]] || {
    echo "skipped: no $tool in $bin_dir (build the $tool target)" >&2
    exit 0
  }
done
driver=$bin_dir/brindled_multikey
hz=$(getconf CLK_TCK)

# The cases, index by index, in the order of the table. Kinds: bench (a
# redis-benchmark run of the command words), multi (the driver's
# transactions), scan (one full SCAN iteration), beside (a redis-benchmark
# run while the driver loops full SCANs on one more connection).
case_label=() case_kind=() case_pipeline=() case_words=()
add_case() {
  case_label+=("$1") case_kind+=("$2") case_pipeline+=("$3") case_words+=("$4")
}
value16=vvvvvvvvvvvvvvvv
mget="MGET" mset="MSET"
for _ in $(seq 10); do
  mget+=" key:__rand_int__" mset+=" key:__rand_int__ $value16"
done
for pipeline in 1 16; do
  add_case "MGET 10 keys, pipeline $pipeline" bench "$pipeline" "-r $keyspace $mget"
done
for pipeline in 1 16; do
  add_case "MSET 10 keys, pipeline $pipeline" bench "$pipeline" "-r $keyspace $mset"
done
for pipeline in 1 16; do
  add_case "INCR, pipeline $pipeline" bench "$pipeline" \
    "-r $keyspace INCR counter:__rand_int__"
done
add_case "MULTI 5 SET EXEC (tx/s)" multi 1 ""
add_case "SCAN, COUNT $scan_count (keys/s)" scan 1 ""
set_words="-r $scan_keys SET key:__rand_int__ $value16"
add_case "SET alone, pipeline 1" bench 1 "$set_words"
add_case "SET beside SCAN loop" beside 1 "$set_words"
# The order the cases run in. INCR comes last: its counter keys would be
# counted by SCAN. Every other write stays within the keys loaded.
run_order=(0 1 2 3 6 7 8 9 4 5)
scan_case=7 alone_case=8 beside_case=9

# The first line of the server's reply to the request of the words given
# (__rand_int__ read as 000000000000), without its "-" when it is an error
# reply; "no reply" when none comes within 5 s.
probe_reply() {
  local port=$1 fd word request line
  shift
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || { echo "no connection"; return; }
  request="*$#\r\n"
  for word in "$@"; do
    word=${word//__rand_int__/000000000000}
    request+="\$${#word}\r\n$word\r\n"
  done
  printf '%b' "$request" >&"$fd"
  if read -r -t 5 line <&"$fd"; then
    line=${line%$'\r'}
    echo "$line"
  else
    echo "no reply"
  fi
  exec {fd}>&-
}

# An error reply's text for case c on port, or nothing when the command
# works there.
probe_case() {
  local c=$1 port=$2 line
  local -a words
  read -ra words <<<"${case_words[c]}"
  # The words after -r N are the command.
  line=$(probe_reply "$port" "${words[@]:2}")
  case $line in
    -*) echo "${line#-}" ;;
    "no reply" | "no connection") echo "$line" ;;
  esac
}

# The error reply that stopped the last redis-benchmark run, or nothing.
run_error() {
  sed -n 's/^Error from server: //p' "$run_errors" 2>/dev/null | head -1 | sed 's/ *$//'
}

# Starts the driver looping full SCANs on port i's server in the background
# (scanner_pid, its output in scanner_out) and waits for its first reply.
# Returns 1 with the reason in scanner_error when it does not start.
start_scanner() {
  local i=$1 line=""
  scanner_out=$work/scans.$i.out scanner_error=""
  : >"$scanner_out"
  timeout $((3 * run_timeout)) "${pin[@]}" "$driver" scans "${ports[i]}" "$scan_count" \
    >"$scanner_out" 2>/dev/null &
  scanner_pid=$!
  for _ in $(seq 100); do
    line=$(head -1 "$scanner_out")
    [[ -n $line ]] && break
    kill -0 "$scanner_pid" 2>/dev/null || break
    sleep 0.1
  done
  [[ $line == scanning ]] && return 0
  kill -TERM "$scanner_pid" 2>/dev/null
  wait "$scanner_pid" 2>/dev/null
  if [[ -n $line ]]; then
    scanner_error="${line#error: } (to the SCAN loop)"
  else
    scanner_error="the SCAN loop did not start"
  fi
  return 1
}

# Stops the SCAN loop; prints its SCAN calls, or nothing.
stop_scanner() {
  kill -TERM "$scanner_pid" 2>/dev/null
  wait "$scanner_pid" 2>/dev/null
  awk 'NR == 2 && $1 ~ /^[0-9]+$/ { print $1 }' "$scanner_out"
}

cpu_us() {
  awk -v a="$1" -v b="$2" -v hz="$hz" -v n="$3" \
    'BEGIN { if (a != "" && b != "" && n > 0) printf "%.3f", (b - a) * 1e6 / hz / n; else print "-" }'
}

# One measured run of case c on target i: "rps p99 cpu" (and for SCAN,
# "calls seconds distinct" after them), "error: TEXT", or "-" when the run
# gave no figure.
measure_case() {
  local i=$1 c=$2 port=${ports[$1]} pid=${target_pids[$1]} t0 t1 line rps p99 calls
  local -a words fields
  read -ra words <<<"${case_words[c]}"
  case ${case_kind[c]} in
    bench | beside)
      t0=$(cpu_ticks "$pid")
      if [[ ${case_kind[c]} == beside ]]; then
        start_scanner "$i" || { echo "error: $scanner_error"; return; }
      fi
      read -r rps p99 <<<"$(bench_run "$port" "${case_pipeline[c]}" "${size[$i,$c]}" \
        "${words[@]}")"
      calls=0
      [[ ${case_kind[c]} == beside ]] && calls=$(stop_scanner)
      t1=$(cpu_ticks "$pid")
      if [[ $rps == - ]]; then
        line=$(run_error)
        [[ -n $line ]] && echo "error: $line" || echo "-"
        return
      fi
      echo "$rps $p99 $(cpu_us "$t0" "$t1" $((${size[$i,$c]} + ${calls:-0})))" ;;
    multi)
      t0=$(cpu_ticks "$pid")
      line=$(timeout "$run_timeout" "${pin[@]}" "$driver" multi "$port" "$clients" \
        "$client_threads" "$seconds" "$keyspace" 2>/dev/null)
      t1=$(cpu_ticks "$pid")
      read -ra fields <<<"$line"
      if [[ $line == error:* ]]; then
        echo "$line"
      elif ((${#fields[@]} == 3)) && [[ ${fields[0]} =~ ^[1-9][0-9]*$ ]]; then
        echo "$(awk -v n="${fields[0]}" -v s="${fields[1]}" 'BEGIN { printf "%.0f", n / s }')" \
          "${fields[2]}" "$(cpu_us "$t0" "$t1" "${fields[0]}")"
      else
        echo "-"
      fi ;;
    scan)
      t0=$(cpu_ticks "$pid")
      line=$(timeout "$run_timeout" "${pin[@]}" "$driver" scan "$port" "$scan_count" \
        2>/dev/null)
      t1=$(cpu_ticks "$pid")
      read -ra fields <<<"$line"
      if [[ $line == error:* ]]; then
        echo "$line"
      elif ((${#fields[@]} == 4)) && [[ ${fields[0]} =~ ^[1-9][0-9]*$ ]]; then
        echo "$(awk -v n="${fields[2]}" -v s="${fields[1]}" \
          'BEGIN { printf "%.0f", (s > 0) ? n / s : 0 }')" "${fields[3]}" \
          "$(cpu_us "$t0" "$t1" "${fields[0]}")" "${fields[0]}" "${fields[1]}" "${fields[2]}"
      else
        echo "-"
      fi ;;
  esac
}

# Sizes the run of case c on target i (size[i,c]; 1 for the driver's runs,
# which last a given time or one iteration), or sets err[i,c] when the
# server answers the command with an error.
size_case() {
  local i=$1 c=$2 port=${ports[$1]} text
  local -a words
  size[$i,$c]=1
  [[ ${case_kind[c]} == bench || ${case_kind[c]} == beside ]] || return 0
  text=$(probe_case "$c" "$port")
  if [[ -n $text ]]; then
    err[$i,$c]=$text size[$i,$c]=0
    return
  fi
  read -ra words <<<"${case_words[c]}"
  if [[ ${case_kind[c]} == beside ]]; then
    start_scanner "$i" || { err[$i,$c]=$scanner_error size[$i,$c]=0; return; }
  fi
  size[$i,$c]=$(run_size "$port" "${case_pipeline[c]}" "${words[@]}")
  [[ ${case_kind[c]} == beside ]] && stop_scanner >/dev/null
  if ((${size[$i,$c]} == 0)); then
    text=$(run_error)
    [[ -n $text ]] && err[$i,$c]=$text
  fi
}

declare -A size=() err=() rps_runs=() p99_runs=() cpu_runs=() scan_runs=()
declare -A med_rps=() med_p99=() med_cpu=()

# Sizes case c on both servers, then runs it in turns, in the other order
# every second round; a server that answers with an error is not asked
# again.
measure_case_rounds() {
  local c=$1 i round line
  local -a order fields
  for i in 0 1; do
    target_alive "$i" && size_case "$i" "$c"
  done
  for ((round = 0; round < rounds; ++round)); do
    ((round % 2)) && order=(1 0) || order=(0 1)
    for i in "${order[@]}"; do
      target_alive "$i" || continue
      [[ -z ${err[$i,$c]:-} && ${size[$i,$c]:-0} -gt 0 ]] || continue
      line=$(measure_case "$i" "$c")
      if [[ $line == error:* ]]; then
        err[$i,$c]=${line#error: }
        continue
      fi
      read -ra fields <<<"$line"
      ((${#fields[@]} >= 3)) || continue
      rps_runs[$i,$c]+=" ${fields[0]}" p99_runs[$i,$c]+=" ${fields[1]}"
      cpu_runs[$i,$c]+=" ${fields[2]}"
      ((${#fields[@]} == 6)) && scan_runs[$i]+=" ${fields[3]}/${fields[4]}/${fields[5]}"
    done
  done
  for i in 0 1; do
    # shellcheck disable=SC2086  # the runs are words on purpose
    med_rps[$i,$c]=$(median ${rps_runs[$i,$c]:-})
    # shellcheck disable=SC2086
    med_p99[$i,$c]=$(median ${p99_runs[$i,$c]:-})
    # shellcheck disable=SC2086
    med_cpu[$i,$c]=$(median ${cpu_runs[$i,$c]:-})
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

# Loads key:0.. into target i: "answered seconds", or the driver's error.
load_target() {
  local line
  line=$(timeout 300 "${pin[@]}" "$driver" load "${ports[$1]}" "$scan_keys" "$load_window" \
    2>/dev/null)
  echo "${line:-0 -}"
}

bench_begin
run_errors=$work/run.err
if ((two_cores)); then
  echo "cores: $cores (both servers and the clients pinned to CPUs $pin_cpus of" \
    "the $(nproc) this script may use); load average at start: $(load)"
else
  echo "cores (nproc): $cores; load average at start: $(load)"
fi
start_redis_server redis-server || { echo "skipped: redis-server did not start" >&2; exit 0; }
if ((as_redis)); then
  echo "BENCH_BRINDLED_AS_REDIS=1: the brindled column is a second redis-server"
  start_redis_server brindled || { echo "skipped: the second redis-server did not start" >&2; exit 0; }
else
  # No sweeper, and a log limit that keeps size-triggered snapshots out of
  # the runs, as data_vs_redis.sh --deferred-snapshots.
  brindled_settings=(IntervalDelExpire=0 RespLogMaxSize=4000000)
  echo "brindled.ini: Port and ${brindled_settings[*]}"
  start_brindled brindled "${brindled_settings[@]}" ||
    { echo "skipped: brindled did not start" >&2; exit 0; }
fi
echo "redis-benchmark -c $clients --threads $client_threads; the driver: $clients" \
  "connections on $client_threads threads; runs of about $seconds s; medians of" \
  "$rounds rounds"

part_start=$SECONDS
echo
echo "load: key:000000000000 .. $scan_keys keys of 16 bytes, SET through one connection" \
  "in windows of $load_window"
declare -a load_s=()
for i in 1 0; do
  read -r answered elapsed <<<"$(load_target "$i")"
  if [[ $answered == error:* ]]; then
    echo "  ${names[i]}: error: ${elapsed}"
    load_s[i]=-
    continue
  fi
  load_s[i]=$elapsed
  size_now=$(dbsize "${ports[i]}")
  printf '  %-13s %8s s, %s answered +OK, DBSIZE %s\n' "${names[i]}" "$elapsed" \
    "$answered" "$size_now"
  [[ $size_now == "$scan_keys" ]] ||
    echo "note: ${names[i]} holds $size_now keys, not $scan_keys" >&2
done
echo "  load time brindled / redis-server: $(ratio "${load_s[1]}" "${load_s[0]}")"

for c in "${run_order[@]}"; do
  if ((c == scan_case)); then
    for i in 0 1; do
      size_now=$(dbsize "${ports[i]}")
      [[ $size_now == "$scan_keys" ]] ||
        echo "note: ${names[i]} holds $size_now keys before SCAN, not $scan_keys" >&2
    done
  fi
  measure_case_rounds "$c"
done

echo
printf '%-27s %12s %12s %7s %22s %22s\n' case brindled redis-server ratio \
  "p99 ms brindled/redis" "CPU us brindled/redis"
for ((c = 0; c < ${#case_label[@]}; ++c)); do
  cells=()
  for i in 1 0; do
    if [[ -n ${err[$i,$c]:-} ]]; then
      cells+=(error)
    else
      cells+=("$(fmt %.0f "${med_rps[$i,$c]}")")
    fi
  done
  printf '%-27s %12s %12s %7s %10s /%10s %10s /%10s\n' "${case_label[c]}" \
    "${cells[0]}" "${cells[1]}" "$(ratio "${med_rps[1,$c]}" "${med_rps[0,$c]}")" \
    "$(fmt %.3f "${med_p99[1,$c]}")" "$(fmt %.3f "${med_p99[0,$c]}")" \
    "$(fmt %.2f "${med_cpu[1,$c]}")" "$(fmt %.2f "${med_cpu[0,$c]}")"
  for i in 1 0; do
    [[ -n ${err[$i,$c]:-} ]] && echo "    ${names[i]}: error: ${err[$i,$c]}"
  done
done
echo "(requests per second, the median of the rounds; MULTI: transactions of"
echo " MULTI, 5 SETs on random keys and EXEC a second, CPU per transaction; SCAN:"
echo " distinct keys a second of a full iteration, p99 of its calls, CPU per call;"
echo " MGET and MSET: 10 random keys a request; ratio: brindled / redis-server;"
echo " CPU: the server's utime + stime per request; - for no figure)"

echo
echo "SCAN over $scan_keys keys, COUNT $scan_count, one full iteration a round:"
for i in 1 0; do
  if [[ -n ${err[$i,$scan_case]:-} ]]; then
    echo "  ${names[i]}: error: ${err[$i,$scan_case]}"
    continue
  fi
  calls=() secs=() other=()
  # shellcheck disable=SC2086  # the runs are words on purpose
  for run in ${scan_runs[$i]:-}; do
    IFS=/ read -r call sec distinct <<<"$run"
    calls+=("$call") secs+=("$sec")
    [[ $distinct == "$scan_keys" ]] || other+=("$distinct")
  done
  if ((${#calls[@]} == 0)); then
    echo "  ${names[i]}: no figure"
    continue
  fi
  line="  ${names[i]}: $(fmt %.0f "$(median "${calls[@]}")") calls,"
  line+=" $(fmt %.3f "$(median "${secs[@]}")") s (medians of"
  line+=" ${#calls[@]}); "
  if ((${#other[@]})); then
    line+="NOT every key: ${#other[@]} iteration(s) returned ${other[*]} distinct keys"
  else
    line+="every iteration returned all $scan_keys keys"
  fi
  echo "$line"
done
echo "SET p99 beside the SCAN loop / SET p99 alone:" \
  "brindled $(ratio "${med_p99[1,$beside_case]}" "${med_p99[1,$alone_case]}")," \
  "redis-server $(ratio "${med_p99[0,$beside_case]}" "${med_p99[0,$alone_case]}")"
echo
echo "cores: $cores; load average at end: $(load); took $((SECONDS - part_start)) s"
exit 0
