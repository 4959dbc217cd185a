#!/usr/bin/env bash
# Installs what is missing, builds the program in build/ and starts it with the
# given arguments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Everything but the program itself reports on stderr, so that
# `bash scripts/run.sh --dump-json > report.json` holds only the report.
{
  bash scripts/install-deps.sh
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build --target tidewatch -j "$jobs"
} >&2

exec build/bin/tidewatch "$@"
