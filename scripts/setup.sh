#!/usr/bin/env bash
# Installs the Debian packages Brindled needs (only those missing) and builds
# one configuration.
#   scripts/setup.sh BUILD_DIR [extra cmake arguments...]
# Runs as root on Debian 12; a second run skips what is done already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build directory}
shift

packages=(cmake make g++ pkg-config libsqlite3-dev libssl-dev openssl
          libgtest-dev googletest libhiredis-dev redis-tools redis-server
          clang libclang-rt-14-dev python3-redis
          liblua5.1-0-dev lua-cjson-dev)
# The monitoring tests scrape the server through Prometheus's exporter.
packages+=(prometheus-redis-exporter)
# php-redis (the C extension) and ruby-redis join the real-client tests.
packages+=(php-cli php-redis ruby ruby-redis)
# The fleet test and benchmark put nutcracker (twemproxy) in front of servers.
packages+=(nutcracker)
# A replicated group runs the consensus library, whose transport and disk
# log run on libuv.
packages+=(libraft-dev libuv1-dev)
# The fault tests put a group's nodes in network namespaces of their own and
# cut them off with links taken down and nftables rules.
packages+=(iproute2 nftables)
# The framework tests drive the server through the cache layers of Django
# (django-redis), Rails (RedisCacheStore, redis-store), Laravel, Predis,
# aioredis and redis-py's asyncio client, and redigo, built offline from
# Debian's Go sources.
packages+=(python3-django python3-django-redis python3-aioredis
           ruby-activesupport ruby-redis-activesupport
           php-predis php-illuminate-cache php-illuminate-redis
           golang-go golang-github-gomodule-redigo-dev)
# The node client tests need Node.js 20 or later; where the machine's is
# older the build installs one from the npm registry, so npm must be here:
# Debian's nodejs and npm where there is none (a NodeSource node brings its
# own npm).
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake -S "$root" -B "$build" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
