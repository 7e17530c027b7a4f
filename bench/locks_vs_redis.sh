#!/usr/bin/env bash
# A contended lock handed between many clients, brindled side by side with
# redis-server, on loopback. BENCH_CLIENTS clients, each on a connection and
# thread of its own, loop: acquire with a token of their own, hold, release
# with the owner check, count a grant. On one lock key, and on BENCH_KEYS
# keys with the clients spread over them; holding BENCH_HOLD_US and 100 us.
# Rows: brindled LOCK ... WAIT (the server queues the request until the lock
# is free), brindled LOCK polling every BENCH_POLL_MS and every 1 ms (sleep on
# nil, ask again, as README.md's Locks example does), and redis-server SET NX
# PX polled the same ways and released by the common EVAL script. Figures:
# grants per second, ratio, p50/p99 acquire latency, requests per grant,
# server CPU per grant, fewest and most grants of one client. A mode a server
# answers with an error reply shows "error: <reply>" for it instead.
#
#   bench/locks_vs_redis.sh [--two-cores] [BIN_DIR]
#
# --two-cores pins both servers and the clients to CPUs BENCH_PIN (0,1).
# BIN_DIR holds brindled, libnetloom.so and brindled_locks (default
# build/release/bin); this script builds nothing. Environment:
# BENCH_SECONDS (3: each run lasts about this long), BENCH_ROUNDS (3: the
# modes take turns this many times and each reports its median),
# BENCH_CLIENTS (50), BENCH_KEYS (10: the keys of the spread case),
# BENCH_HOLD_US (0: the hold of the first cases; the others hold 100 us),
# BENCH_POLL_MS (50: the slow poll interval; the fast one is 1 ms). Every
# run is killed after 4 x BENCH_SECONDS + 30 s.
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
# 20 runs a round of 3 s keep a whole run near three and a half minutes.
BENCH_SECONDS=${BENCH_SECONDS:-3}
bench_settings || exit 2
spread_keys=${BENCH_KEYS:-10}
hold_us=${BENCH_HOLD_US:-0}
poll_ms=${BENCH_POLL_MS:-50}
[[ $spread_keys =~ ^[1-9][0-9]{0,2}$ && $poll_ms =~ ^[1-9][0-9]{0,3}$ &&
  $hold_us =~ ^(0|[1-9][0-9]{0,5})$ ]] || {
  echo "BENCH_KEYS is a whole number from 1 to 999, BENCH_POLL_MS from 1 to 9999," \
    "BENCH_HOLD_US from 0 to 999999" >&2
  exit 2
}
bench_have_tools || exit 0
for tool in brindled brindled_locks; do
  [[ -x $bin_dir/$tool ]] || {
    echo "skipped: no $tool in $bin_dir (build the $tool target)" >&2
    exit 0
  }
done
driver=$bin_dir/brindled_locks
hz=$(getconf CLK_TCK)

# The cases (key count and hold), each a block of the table.
case_keys=() case_hold=()
key_counts=(1)
((spread_keys > 1)) && key_counts+=("$spread_keys")
holds=("$hold_us")
((hold_us != 100)) && holds+=(100)
for hold in "${holds[@]}"; do
  for keys in "${key_counts[@]}"; do
    case_keys+=("$keys") case_hold+=("$hold")
  done
done

# The modes, rows of every case: label, target (0 redis-server, 1
# brindled), the driver's mode and poll interval. Ratios: a brindled poll
# row against the redis-server row of its interval (row_peer), the WAIT row
# against the best redis-server row (-1).
row_label=() row_target=() row_mode=() row_poll=() row_peer=()
add_row() {
  row_label+=("$1") row_target+=("$2") row_mode+=("$3") row_poll+=("$4") row_peer+=("$5")
}
intervals=("$poll_ms")
((poll_ms != 1)) && intervals+=(1)
add_row "brindled LOCK WAIT 5000" 1 wait 0 -1
for ((p = 0; p < ${#intervals[@]}; ++p)); do
  add_row "brindled LOCK, poll ${intervals[p]} ms" 1 poll "${intervals[p]}" \
    $((1 + ${#intervals[@]} + p))
done
for ((p = 0; p < ${#intervals[@]}; ++p)); do
  add_row "redis SET NX, poll ${intervals[p]} ms" 0 setnx "${intervals[p]}" ""
done

cpu_us() {
  awk -v a="$1" -v b="$2" -v hz="$hz" -v n="$3" \
    'BEGIN { if (a != "" && b != "" && n > 0) printf "%.2f", (b - a) * 1e6 / hz / n; else print "-" }'
}

# One run of row r in case c: "grants/s p50 p99 requests/grant cpu/grant
# min max lost", "error: TEXT", or "-" when the run gave no figure.
measure_row() {
  local c=$1 r=$2 i=${row_target[$2]} t0 t1 line
  local -a f
  t0=$(cpu_ticks "${target_pids[i]}")
  line=$(timeout "$run_timeout" "${pin[@]}" "$driver" "${row_mode[r]}" "${ports[i]}" \
    "$clients" "${case_keys[c]}" "$seconds" "${case_hold[c]}" "${row_poll[r]}" 2>/dev/null)
  t1=$(cpu_ticks "${target_pids[i]}")
  if [[ $line == error:* ]]; then
    # redis-server's unknown-command text ends in a space.
    echo "${line%"${line##*[! ]}"}"
    return
  fi
  read -ra f <<<"$line"
  if ((${#f[@]} != 8)) || [[ ! ${f[0]} =~ ^[1-9][0-9]*$ ]]; then
    echo "-"
    return
  fi
  awk -v g="${f[0]}" -v s="${f[1]}" -v q="${f[2]}" \
    'BEGIN { printf "%.0f %.3f ", g / s, q / g }'
  echo "${f[3]} ${f[4]} $(cpu_us "$t0" "$t1" "${f[0]}") ${f[5]} ${f[6]} ${f[7]}"
}

declare -A err=() runs=() med=() lost=()
figures=(rate req p50 p99 cpu min max)

# Runs every row of case c BENCH_ROUNDS times, the rows in the other order
# every second round; a row whose server answered with an error, or has
# ended, is not run again.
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
      target_alive "${row_target[r]}" || continue
      line=$(measure_row "$c" "$r")
      if [[ $line == error:* ]]; then
        err[$c,$r]=${line#error: }
        continue
      fi
      read -ra f <<<"$line"
      ((${#f[@]} == 8)) || continue
      runs[$c,$r,rate]+=" ${f[0]}" runs[$c,$r,req]+=" ${f[1]}"
      runs[$c,$r,p50]+=" ${f[2]}" runs[$c,$r,p99]+=" ${f[3]}"
      runs[$c,$r,cpu]+=" ${f[4]}" runs[$c,$r,min]+=" ${f[5]}"
      runs[$c,$r,max]+=" ${f[6]}"
      lost[$c,$r]=$((${lost[$c,$r]:-0} + f[7]))
    done
  done
  for ((r = 0; r < ${#row_label[@]}; ++r)); do
    for k in "${figures[@]}"; do
      # shellcheck disable=SC2086  # the runs are words on purpose
      med[$c,$r,$k]=$(median ${runs[$c,$r,$k]:-})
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

# The redis-server row of case c with the most grants a second, or nothing.
best_redis_row() {
  local c=$1 r best="" rate top=-1
  for ((r = 0; r < ${#row_label[@]}; ++r)); do
    ((row_target[r] == 0)) || continue
    rate=${med[$c,$r,rate]}
    [[ $rate == - ]] && continue
    if awk -v a="$rate" -v b="$top" 'BEGIN { exit !(a > b) }'; then
      top=$rate best=$r
    fi
  done
  echo "$best"
}

print_case() {
  local c=$1 r peer ratio cell
  echo
  printf '%s key%s, %s clients, hold %s us:\n' "${case_keys[c]}" \
    "$([[ ${case_keys[c]} == 1 ]] || echo s)" "$clients" "${case_hold[c]}"
  printf '  %-26s %9s %11s %8s %8s %9s %9s %11s\n' mode grants/s ratio "p50 ms" \
    "p99 ms" req/grant "CPU us/g" "min/max"
  for ((r = 0; r < ${#row_label[@]}; ++r)); do
    peer=${row_peer[r]}
    ratio=""
    if [[ $peer == -1 ]]; then
      peer=$(best_redis_row "$c")
      [[ -n $peer ]] && ratio=$(ratio "${med[$c,$r,rate]}" "${med[$c,$peer,rate]}")
      [[ -z $ratio ]] && ratio=-
      [[ $ratio != - ]] && ratio+=" (${row_poll[peer]} ms)"
    elif [[ -n $peer ]]; then
      ratio=$(ratio "${med[$c,$r,rate]}" "${med[$c,$peer,rate]}")
    fi
    if [[ -n ${err[$c,$r]:-} ]]; then
      cell=error
    else
      cell=$(fmt %.0f "${med[$c,$r,rate]}")
    fi
    printf '  %-26s %9s %11s %8s %8s %9s %9s %11s\n' "${row_label[r]}" "$cell" "$ratio" \
      "$(fmt %.3f "${med[$c,$r,p50]}")" "$(fmt %.3f "${med[$c,$r,p99]}")" \
      "$(fmt %.2f "${med[$c,$r,req]}")" "$(fmt %.2f "${med[$c,$r,cpu]}")" \
      "$(fmt %.0f "${med[$c,$r,min]}")/$(fmt %.0f "${med[$c,$r,max]}")"
    [[ -n ${err[$c,$r]:-} ]] && echo "      error: ${err[$c,$r]}"
    ((${lost[$c,$r]:-0} > 0)) &&
      echo "      note: ${lost[$c,$r]} releases answered 0 (the lock was no longer the client's)"
  done
}

bench_begin
if ((two_cores)); then
  echo "cores: $cores (both servers and the clients pinned to CPUs $pin_cpus of" \
    "the $(nproc) this script may use); load average at start: $(load)"
else
  echo "cores (nproc): $cores; load average at start: $(load)"
fi
start_redis_server redis-server || { echo "skipped: redis-server did not start" >&2; exit 0; }
# No sweeper, as in data_vs_redis.sh: the locks are released, not expired.
brindled_settings=(IntervalDelExpire=0)
echo "brindled.ini: Port and ${brindled_settings[*]}"
start_brindled brindled "${brindled_settings[@]}" ||
  { echo "skipped: brindled did not start" >&2; exit 0; }
echo "$(redis-server --version | cut -d' ' -f1-3); $clients clients, a connection and" \
  "thread each; runs of about $seconds s; medians of $rounds rounds; leases PX 10000"

part_start=$SECONDS
for ((c = 0; c < ${#case_keys[@]}; ++c)); do
  measure_case "$c"
done
for ((c = 0; c < ${#case_keys[@]}; ++c)); do
  print_case "$c"
done
echo
echo "(grants/s: locks granted and released a second, all clients; ratio: a"
echo " brindled poll row / the redis-server row of its interval, the WAIT row /"
echo " the best redis-server row; p50, p99: acquire latency from the first"
echo " attempt to the grant; req/grant: requests sent (acquire attempts and"
echo " releases, at least 2) a grant; CPU us/g: the server's utime + stime a"
echo " grant (/proc counts it in steps of 1/$hz s); min/max: grants of the"
echo " client with the fewest and the most; - for no figure)"
echo
echo "cores: $cores; load average at end: $(load); took $((SECONDS - part_start)) s"
exit 0
