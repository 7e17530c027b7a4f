#!/usr/bin/env bash
# Installs the pinned Node.js clients (package-lock.json) with npm ci into
# DEST/node_modules, once for every build that shares DEST: a stamp holds
# the hash of the lock file it installed. Never fails the build: when node,
# npm or the registry is missing, it says so in DEST/install.log and the
# node client tests skip with that reason.
#   install.sh SOURCE_DIR DEST
set -uo pipefail
src=${1:?source directory}
dest=${2:?destination}
mkdir -p "$dest" || exit 0
want=$(cat "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)

# Builds configured side by side may run this at the same time.
exec 9>"$dest/.lock"
flock -w 600 9 || { echo "node clients: $dest is locked; not installed"; exit 0; }
if [ -d "$dest/node_modules" ] && [ "$(cat "$dest/installed" 2>/dev/null)" = "$want" ]; then
  exit 0
fi
rm -f "$dest/installed"
log=$dest/install.log
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm is not installed" >"$log"
  echo "node clients: node or npm missing; their tests will skip"
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
if (cd "$dest" && timeout 240 npm ci --no-audit --no-fund) >"$log" 2>&1; then
  echo "$want" >"$dest/installed"
  echo "node clients: installed into $dest"
else
  echo "node clients: npm ci failed (see $log); their tests will skip"
fi
exit 0
