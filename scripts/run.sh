#!/usr/bin/env bash
# Installs what is missing, builds the program in build/ and starts it with the
# given arguments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tidewatch -j "$jobs"

exec build/bin/tidewatch "$@"
