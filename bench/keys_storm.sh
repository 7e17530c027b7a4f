#!/usr/bin/env bash
# SET writers beside clients looping KEYS, brindled side by side with
# redis-server on loopback: both hold BENCH_KEYS (200000) keys; for each
# count of KEYS clients in BENCH_KEYS_CLIENTS ("0 16 100") the servers take
# turns, BENCH_ROUNDS (3) times, running brindled_keys_storm for
# BENCH_SECONDS (3): that many clients loop KEYS (brindled's KEYS 0, the
# whole of database 0, against redis-server's KEYS *) while 4 writers
# (BENCH_WRITERS) loop SET of 16 bytes on random keys of the same keyspace,
# one request at a time. Per server and count, the medians over the rounds
# of: the writers' p50 and p99 latency in ms and their SETs a second, KEYS
# replies a second, and the server's CPU time (utime + stime of all its
# threads, /proc/PID/stat) per request, SET or KEYS, in µs. Then the ratio
# of each server's writer p99 beside KEYS to its p99 without, and the
# machine's core count.
#
#   bench/keys_storm.sh [BIN_DIR]
#
# BIN_DIR holds brindled, libnetloom.so and brindled_keys_storm (default
# build/release/bin); this script builds nothing. The load tool runs on the
# same machine as the servers and takes cores of its own: with 100 KEYS
# clients it reads about 100 replies of several MB at once. Every run is
# killed after 4 x BENCH_SECONDS + 30 s.
#
# A benchmark, not a test: it reports figures and exits 0 whatever they
# are; it exits non-zero only on a usage error.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
bin_dir=""
for arg in "$@"; do
  case "$arg" in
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
BENCH_SECONDS=${BENCH_SECONDS:-3}
bench_settings || exit 2
key_count=${BENCH_KEYS:-200000}
writers=${BENCH_WRITERS:-4}
read -ra keys_clients <<<"${BENCH_KEYS_CLIENTS:-0 16 100}"
[[ $key_count =~ ^[1-9][0-9]{0,7}$ && $writers =~ ^[1-9][0-9]{0,2}$ ]] || {
  echo "BENCH_KEYS and BENCH_WRITERS are whole numbers" >&2
  exit 2
}
for value in "${keys_clients[@]}"; do
  [[ $value =~ ^(0|[1-9][0-9]{0,3})$ ]] || {
    echo "BENCH_KEYS_CLIENTS holds client counts from 0 to 9999" >&2
    exit 2
  }
done
bench_have_tools || exit 0
for tool in brindled brindled_keys_storm; do
  [[ -x $bin_dir/$tool ]] || {
    echo "skipped: no $tool in $bin_dir (build the $tool target)" >&2
    exit 0
  }
done
hz=$(getconf CLK_TCK)

bench_begin
# No sweeper, and a log limit that keeps size-triggered snapshots out of
# the runs, as data_vs_redis.sh --deferred-snapshots.
start_brindled brindled IntervalDelExpire=0 RespLogMaxSize=4000000 || exit 0
start_redis_server redis-server || exit 0
keys_words=()
for i in "${!names[@]}"; do
  loaded=$(load_keys "${ports[i]}" "$key_count")
  if [[ $(dbsize "${ports[i]}") != "$key_count" ]]; then
    echo "note: ${names[i]} holds $(dbsize "${ports[i]}") keys after the load" \
      "(answered: $loaded)" >&2
  fi
  [[ ${names[i]} == brindled ]] && keys_words[i]="KEYS 0" || keys_words[i]="KEYS *"
done

echo "keys storm: $key_count keys, $writers SET writers, ${seconds} s runs," \
  "$rounds rounds, cores: $cores, load: $(load)"

# One run against target i with n KEYS clients: "sets p50 p99 keys cpu_ticks",
# or nothing when it failed.
storm_run() {
  local i=$1 n=$2 before after line
  local -a words
  read -ra words <<<"${keys_words[i]}"
  before=$(cpu_ticks "${target_pids[i]}")
  # The words go through unquoted on purpose: KEYS * is not a glob here.
  line=$(timeout "$run_timeout" "$bin_dir/brindled_keys_storm" "${ports[i]}" \
    "$n" "$writers" "$seconds" "$key_count" "${words[@]}" 2>/dev/null)
  after=$(cpu_ticks "${target_pids[i]}")
  [[ -n $line && -n $before && -n $after ]] || return 0
  echo "$line $((after - before))"
}

declare -A p50s p99s set_rates keys_rates cpus
for n in "${keys_clients[@]}"; do
  for ((round = 1; round <= rounds; ++round)); do
    for i in "${!names[@]}"; do
      target_alive "$i" || continue
      read -r sets p50 p99 keys ticks <<<"$(storm_run "$i" "$n")"
      [[ -n ${ticks:-} ]] || continue
      key="$i/$n"
      p50s[$key]+="$p50 "
      p99s[$key]+="$p99 "
      set_rates[$key]+="$(awk -v s="$sets" -v t="$seconds" 'BEGIN { printf "%.0f", s / t }') "
      keys_rates[$key]+="$(awk -v k="$keys" -v t="$seconds" 'BEGIN { printf "%.1f", k / t }') "
      cpus[$key]+="$(awk -v c="$ticks" -v hz="$hz" -v r="$((sets + keys))" \
        'BEGIN { if (r > 0) printf "%.1f", c / hz * 1e6 / r; else print "-" }') "
      unset sets p50 p99 keys ticks
    done
  done
done

printf '\n%-8s %-13s %9s %9s %9s %8s %10s\n' "KEYS" "server" "p50 ms" "p99 ms" \
  "SET/s" "KEYS/s" "CPU/req µs"
for n in "${keys_clients[@]}"; do
  for i in "${!names[@]}"; do
    key="$i/$n"
    # shellcheck disable=SC2086
    printf '%-8s %-13s %9s %9s %9s %8s %10s\n' "$n" "${names[i]}" \
      "$(median ${p50s[$key]:-})" "$(median ${p99s[$key]:-})" \
      "$(median ${set_rates[$key]:-})" "$(median ${keys_rates[$key]:-})" \
      "$(median ${cpus[$key]:-})"
  done
done
echo
echo "writer p99 beside KEYS / writer p99 without (0 KEYS clients):"
for i in "${!names[@]}"; do
  # shellcheck disable=SC2086
  base=$(median ${p99s[$i/0]:-})
  line="  ${names[i]}:"
  for n in "${keys_clients[@]}"; do
    ((n == 0)) && continue
    # shellcheck disable=SC2086
    line+=" $n clients $(ratio "$(median ${p99s[$i/$n]:-})" "$base")"
  done
  echo "$line"
done
echo
echo "brindled p99 / redis-server p99, per count of KEYS clients:"
line=" "
for n in "${keys_clients[@]}"; do
  # shellcheck disable=SC2086
  line+=" $n: $(ratio "$(median ${p99s[0/$n]:-})" "$(median ${p99s[1/$n]:-})")"
done
echo "$line"
echo "cores: $cores, load after: $(load)"
