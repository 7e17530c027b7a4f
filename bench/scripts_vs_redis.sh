#!/usr/bin/env bash
# Lua scripts run by EVALSHA on brindled side by side with redis-server, on
# loopback: requests per second, p99 latency and CPU time per request of
# redis-py's lock release script (the owner's token differs, so GET and
# compare; and the token matches, so GET, compare and DEL) and of
# django-redis's incr script (EXISTS, then INCRBY), at pipeline depths 1 and
# 16, with a plain GET at depth 16 beside them. A case a server answers with
# an error reply shows "error: <reply>" for it instead of a figure.
#
#   bench/scripts_vs_redis.sh [--two-cores] [BIN_DIR]
#
# --two-cores pins both servers and redis-benchmark to CPUs BENCH_PIN (0,1).
# BIN_DIR holds brindled and libnetloom.so (default build/release/bin); this
# script builds nothing. Environment: BENCH_SECONDS (4: each run lasts about
# this long), BENCH_ROUNDS (3: the servers take turns this many times and
# each reports its median), BENCH_CLIENTS (50), BENCH_THREADS (client
# threads; default half the cores, at least 2), BENCH_LOCK_KEYS (1000000:
# the lock keys set to the owner's token; GET and the release scripts pick
# among them), BENCH_KEYSPACE (100000: the counters of the incr script),
# BENCH_WINDOW (10000: requests the load sends before it reads their
# replies), BENCH_BRINDLED_AS_REDIS (1: a second redis-server takes
# brindled's place, to try the whole script before brindled has EVAL).
# Every run is killed after 4 x BENCH_SECONDS + 30 s, each window of a load
# after 60 s.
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
BENCH_SECONDS=${BENCH_SECONDS:-4}
bench_settings || exit 2
lock_keys=${BENCH_LOCK_KEYS:-1000000}
keyspace=${BENCH_KEYSPACE:-100000}
load_window=${BENCH_WINDOW:-10000}
for value in "$lock_keys" "$keyspace" "$load_window"; do
  [[ $value =~ ^[1-9][0-9]{0,7}$ ]] || {
    echo "BENCH_LOCK_KEYS, BENCH_KEYSPACE and BENCH_WINDOW are whole numbers from 1" \
      "to 99999999" >&2
    exit 2
  }
done
as_redis=${BENCH_BRINDLED_AS_REDIS:-0}
[[ $as_redis =~ ^[01]$ ]] || { echo "BENCH_BRINDLED_AS_REDIS is 0 or 1" >&2; exit 2; }
bench_have_tools || exit 0
if ((!as_redis)) && [[ ! -x $bin_dir/brindled ]]; then
  echo "skipped: no brindled in $bin_dir (build the brindled target)" >&2
  exit 0
fi
command -v sha1sum >/dev/null || { echo "skipped: sha1sum is missing (coreutils)" >&2; exit 0; }
hz=$(getconf CLK_TCK)

# The scripts as the client libraries send them, whitespace and all, so that
# their SHA1 is the one those clients ask for: redis-py 4.x
# Lock.LUA_RELEASE_SCRIPT, and the script django-redis 5.x's incr sends
# (when it is not told to ignore a missing key).
release_script='
        local token = redis.call('"'"'get'"'"', KEYS[1])
        if not token or token ~= ARGV[1] then
            return 0
        end
        redis.call('"'"'del'"'"', KEYS[1])
        return 1
    '
incr_script='
                    local exists = redis.call('"'"'EXISTS'"'"', KEYS[1])
                    if (exists == 1) then
                        return redis.call('"'"'INCRBY'"'"', KEYS[1], ARGV[1])
                    else return false end
                    '
release_sha=$(printf '%s' "$release_script" | sha1sum | cut -d' ' -f1)
incr_sha=$(printf '%s' "$incr_script" | sha1sum | cut -d' ' -f1)
# redis-py's tokens are uuid1().hex: 32 hex digits.
token=8c3e5a1e0f2b11efa0c4e1d2c3b4a596
other_token=0d9f7b2c0f2c11efb1d5f2e3d4c5b6a7

# The cases, index by index, in the order of the table: label, pipeline
# depth, the redis-benchmark words (-r N, then the command), the first line
# of the reply expected to the probe, and whether the lock keys are set
# again before every run (the release that matches deletes them).
case_label=() case_pipeline=() case_words=() case_expect=() case_reload=()
add_case() {
  case_label+=("$1") case_pipeline+=("$2") case_words+=("$3") case_expect+=("$4")
  case_reload+=("$5")
}
add_case "GET, pipeline 16" 16 "-r $lock_keys GET lock:__rand_int__" "\$${#token}" 0
for pipeline in 1 16; do
  add_case "release, other owner, P$pipeline" "$pipeline" \
    "-r $lock_keys EVALSHA $release_sha 1 lock:__rand_int__ $other_token" ":0" 0
done
for pipeline in 1 16; do
  add_case "release, owner, P$pipeline" "$pipeline" \
    "-r $lock_keys EVALSHA $release_sha 1 lock:__rand_int__ $token" ":1" 1
done
for pipeline in 1 16; do
  add_case "django incr, P$pipeline" "$pipeline" \
    "-r $keyspace EVALSHA $incr_sha 1 counter:__rand_int__ 1" ":[0-9]*" 0
done
# The release that matches runs after the cases that read the lock keys as
# loaded, each of its runs on keys set again.
run_order=(0 1 2 5 6 3 4)

# A RESP request of the words given.
resp_request() {
  local word request="*$#"$'\r\n'
  for word in "$@"; do
    request+="\$$(printf '%s' "$word" | wc -c)"$'\r\n'"$word"$'\r\n'
  done
  printf '%s' "$request"
}

# The first line of the server's reply to the request of the words given
# (__rand_int__ read as 000000000000, as redis-benchmark writes its first
# key); "no reply" when none comes within 5 s.
probe_reply() {
  local port=$1 fd line
  shift
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || { echo "no connection"; return; }
  resp_request "${@//__rand_int__/000000000000}" >&"$fd"
  if read -r -t 5 line <&"$fd"; then
    echo "${line%$'\r'}"
  else
    echo "no reply"
  fi
  exec {fd}>&-
}

# The SHA1 SCRIPT LOAD of TEXT answers on port, or the first line of any
# other reply.
script_load() {
  local port=$1 fd line
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || { echo "no connection"; return; }
  resp_request SCRIPT LOAD "$2" >&"$fd"
  if read -r -t 5 line <&"$fd"; then
    line=${line%$'\r'}
    # A bulk reply's first line is its length; the SHA1 is on the next.
    [[ $line == "\$40" ]] && read -r -t 5 line <&"$fd" && line=${line%$'\r'}
    echo "$line"
  else
    echo "no reply"
  fi
  exec {fd}>&-
}

# An error reply's text for case c on port, or nothing when the command
# works there; a reply other than the one expected is noted, not refused.
probe_case() {
  local c=$1 port=$2 i=$3 line expect=${case_expect[$1]}
  local -a words
  read -ra words <<<"${case_words[c]}"
  # The words after -r N are the command.
  line=$(probe_reply "$port" "${words[@]:2}")
  # The expected reply is a pattern: a counter's value is any integer.
  # shellcheck disable=SC2254
  case $line in
    -*) echo "${line#-}" ;;
    "no reply" | "no connection") echo "$line" ;;
    $expect) ;;
    *) echo "note: ${names[i]} answered '${case_label[c]}' with '$line'," \
      "not '${case_expect[c]}'" >&2 ;;
  esac
}

# Sets PREFIX000000000000 .. COUNT keys (the form of __rand_int__) to VALUE
# through one connection to port (pipe_sets); prints how many answered +OK.
load_keys_as() {
  local port=$1 prefix=$2 count=$3 value=$4
  # shellcheck disable=SC2016  # an awk program
  pipe_sets "$port" "$count" 'BEGIN {
      for (i = first; i < first + n; ++i) {
        k = sprintf("%s%012d", p, i)
        printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v
      } }' -v p="$prefix" -v v="$value"
}

# Sets the lock keys of target i to the owner's token again; returns 1 after
# a note when not all of them answer +OK.
reload_locks() {
  local i=$1 answered
  answered=$(load_keys_as "${ports[i]}" lock: "$lock_keys" "$token")
  ((answered == lock_keys)) && return 0
  echo "note: ${names[i]} answered $answered of $lock_keys lock SETs" >&2
  return 1
}

# The error reply that stopped the last redis-benchmark run, or nothing.
run_error() {
  sed -n 's/^Error from server: //p' "$run_errors" 2>/dev/null | head -1 | sed 's/ *$//'
}

cpu_us() {
  awk -v a="$1" -v b="$2" -v hz="$hz" -v n="$3" \
    'BEGIN { if (a != "" && b != "" && n > 0) printf "%.3f", (b - a) * 1e6 / hz / n; else print "-" }'
}

# One measured run of case c on target i: "rps p99 cpu deleted", deleted the
# share of the requests that removed a key (from DBSIZE before and after;
# "-" for the cases that delete nothing), "error: TEXT", or "-" when the
# run gave no figure.
measure_case() {
  local i=$1 c=$2 port=${ports[$1]} pid=${target_pids[$1]} t0 t1 line rps p99
  local before="" after deleted=-
  local -a words
  read -ra words <<<"${case_words[c]}"
  if ((case_reload[c])); then
    reload_locks "$i" || { echo "-"; return; }
    before=$(dbsize "$port")
  fi
  t0=$(cpu_ticks "$pid")
  read -r rps p99 <<<"$(bench_run "$port" "${case_pipeline[c]}" "${size[$i,$c]}" \
    "${words[@]}")"
  t1=$(cpu_ticks "$pid")
  if [[ $rps == - ]]; then
    line=$(run_error)
    [[ -n $line ]] && echo "error: $line" || echo "-"
    return
  fi
  if [[ -n $before ]]; then
    after=$(dbsize "$port")
    deleted=$(awk -v a="$before" -v b="$after" -v n="${size[$i,$c]}" \
      'BEGIN { if (a ~ /^[0-9]+$/ && b ~ /^[0-9]+$/) printf "%.3f", (a - b) / n; else print "-" }')
  fi
  echo "$rps $p99 $(cpu_us "$t0" "$t1" "${size[$i,$c]}") $deleted"
}

# Sizes the run of case c on target i (size[i,c]), or sets err[i,c] when
# the server answers the command with an error.
size_case() {
  local i=$1 c=$2 port=${ports[$1]} text
  local -a words
  size[$i,$c]=0
  # The release that matches deletes the key it probes: set it first.
  ((case_reload[c])) && probe_reply "$port" SET lock:000000000000 "$token" >/dev/null
  text=$(probe_case "$c" "$port" "$i")
  if [[ -n $text ]]; then
    err[$i,$c]=$text
    return
  fi
  read -ra words <<<"${case_words[c]}"
  if ((case_reload[c])); then
    reload_locks "$i" || return
  fi
  size[$i,$c]=$(run_size "$port" "${case_pipeline[c]}" "${words[@]}")
  if ((${size[$i,$c]} == 0)); then
    text=$(run_error)
    [[ -n $text ]] && err[$i,$c]=$text
  fi
}

declare -A size=() err=() rps_runs=() p99_runs=() cpu_runs=() del_runs=()
declare -A med_rps=() med_p99=() med_cpu=() med_del=()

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
      ((${#fields[@]} == 4)) || continue
      rps_runs[$i,$c]+=" ${fields[0]}" p99_runs[$i,$c]+=" ${fields[1]}"
      cpu_runs[$i,$c]+=" ${fields[2]}" del_runs[$i,$c]+=" ${fields[3]}"
    done
  done
  for i in 0 1; do
    # shellcheck disable=SC2086  # the runs are words on purpose
    med_rps[$i,$c]=$(median ${rps_runs[$i,$c]:-})
    # shellcheck disable=SC2086
    med_p99[$i,$c]=$(median ${p99_runs[$i,$c]:-})
    # shellcheck disable=SC2086
    med_cpu[$i,$c]=$(median ${cpu_runs[$i,$c]:-})
    # shellcheck disable=SC2086
    med_del[$i,$c]=$(median ${del_runs[$i,$c]:-})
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

bench_begin
run_errors=$work/run.err
if ((two_cores)); then
  echo "cores: $cores (both servers and redis-benchmark pinned to CPUs $pin_cpus of" \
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
  # the runs, as data_vs_redis.sh --deferred-snapshots: the lock loads and
  # the deletes are all logged.
  brindled_settings=(IntervalDelExpire=0 RespLogMaxSize=4000000)
  echo "brindled.ini: Port and ${brindled_settings[*]}"
  start_brindled brindled "${brindled_settings[@]}" ||
    { echo "skipped: brindled did not start" >&2; exit 0; }
fi
echo "redis-benchmark -c $clients --threads $client_threads; runs of about $seconds s;" \
  "medians of $rounds rounds"

part_start=$SECONDS
echo
echo "load: lock:000000000000 .. $lock_keys keys set to the owner's token,"
echo "      counter:000000000000 .. $keyspace keys set to 0, each through one connection"
for i in 1 0; do
  locks=$(load_keys_as "${ports[i]}" lock: "$lock_keys" "$token")
  counters=$(load_keys_as "${ports[i]}" counter: "$keyspace" 0)
  size_now=$(dbsize "${ports[i]}")
  printf '  %-13s %s and %s answered +OK, DBSIZE %s\n' "${names[i]}" "$locks" "$counters" \
    "$size_now"
  [[ $size_now == $((lock_keys + keyspace)) ]] ||
    echo "note: ${names[i]} holds $size_now keys, not $((lock_keys + keyspace))" >&2
done
echo
echo "SCRIPT LOAD (the SHA1 of each text: release $release_sha, incr $incr_sha):"
for i in 1 0; do
  line="  $(printf '%-13s' "${names[i]}")"
  for script in release incr; do
    text_var=${script}_script sha_var=${script}_sha
    reply=$(script_load "${ports[i]}" "${!text_var}")
    if [[ $reply == "${!sha_var}" ]]; then
      line+=" $script: its SHA1;"
    else
      line+=" $script: ${reply#-};"
    fi
  done
  echo "${line%;}"
done

for c in "${run_order[@]}"; do
  measure_case_rounds "$c"
done

echo
printf '%-27s %12s %12s %7s %22s %22s %7s\n' case brindled redis-server ratio \
  "p99 ms brindled/redis" "CPU us brindled/redis" ratio
for ((c = 0; c < ${#case_label[@]}; ++c)); do
  cells=()
  for i in 1 0; do
    if [[ -n ${err[$i,$c]:-} ]]; then
      cells+=(error)
    else
      cells+=("$(fmt %.0f "${med_rps[$i,$c]}")")
    fi
  done
  printf '%-27s %12s %12s %7s %10s /%10s %10s /%10s %7s\n' "${case_label[c]}" \
    "${cells[0]}" "${cells[1]}" "$(ratio "${med_rps[1,$c]}" "${med_rps[0,$c]}")" \
    "$(fmt %.3f "${med_p99[1,$c]}")" "$(fmt %.3f "${med_p99[0,$c]}")" \
    "$(fmt %.2f "${med_cpu[1,$c]}")" "$(fmt %.2f "${med_cpu[0,$c]}")" \
    "$(ratio "${med_cpu[1,$c]}" "${med_cpu[0,$c]}")"
  for i in 1 0; do
    [[ -n ${err[$i,$c]:-} ]] && echo "    ${names[i]}: error: ${err[$i,$c]}"
  done
done
echo "(requests per second, the median of the rounds; ratio: brindled / redis-server;"
echo " CPU: the server's utime + stime per request; - for no figure. release: redis-py's"
echo " lock release script; other owner: the token differs from the key's, so GET and"
echo " compare, nothing deleted; owner: the token matches while the key is there, so"
echo " GET, compare and DEL, and a GET of no key once a run has deleted it; django"
echo " incr: EXISTS, then INCRBY 1, on counters that exist)"
echo
echo "release, owner: share of the requests that deleted a lock (the rest found it gone),"
echo "median of the rounds, each run on $lock_keys keys set again before it:"
for c in 3 4; do
  echo "  ${case_label[c]}: brindled $(fmt %.2f "${med_del[1,$c]}")," \
    "redis-server $(fmt %.2f "${med_del[0,$c]}")"
done
echo
echo "cores: $cores; load average at end: $(load); took $((SECONDS - part_start)) s"
exit 0
