#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server with its defaults
# (port 6378). Settings go in build/bin/brindled.ini (copy dist/brindled.ini
# there to start from every key with its default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" "$root/build" -DBRINDLED_TESTS=OFF
exec "$root/build/bin/brindled"
