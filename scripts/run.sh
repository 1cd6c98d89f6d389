#!/usr/bin/env bash
# Installs what is missing, builds Parloo and starts it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" build >/dev/null
exec "$root/build/parloo" "$@"
