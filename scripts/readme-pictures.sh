#!/usr/bin/env bash
# Redraws the README's two pictures (docs/telemetry-tab.png and
# docs/tray-popover-and-hud.png) from the program as it is built now: builds
# it in build/, draws the snapshot pictures off-screen from the built-in demo
# data, and copies the two the README shows into docs/.
#
# The program runs with HOME and the XDG folders in a temporary folder, so
# nothing of your own hosts, settings or tunnels shows in (or is touched by)
# the pictures.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tidewatch -j "$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tidewatch-pictures.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/cache" "$scratch/state" "$scratch/runtime"
chmod 0700 "$scratch/runtime"

env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/runtime" \
  QT_QPA_PLATFORM=offscreen \
  build/bin/tidewatch --render-snapshots "$scratch/pictures"

cp "$scratch/pictures/02_live_connected_telemetry.png" docs/telemetry-tab.png
cp "$scratch/pictures/05_menubar_and_hud.png" docs/tray-popover-and-hud.png
echo "readme-pictures: wrote docs/telemetry-tab.png and docs/tray-popover-and-hud.png"
