#!/usr/bin/env bash
# Installs the Debian packages Tidewatch needs to build, test and run.
# Quick no-op when everything is already installed; otherwise needs root or sudo.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++
  # libFuzzer and LeakSanitizer runtime for the fuzz targets
  clang libclang-rt-14-dev
  # the application
  qt6-base-dev qt6-svg-dev libqt6opengl6-dev libxcb1-dev fonts-wqy-microhei
  fonts-dejavu-core fonts-material-design-icons-iconfont fonts-noto-color-emoji
  # the core
  nlohmann-json3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the tools the program drives, and the real sshd the tests start
  openssh-client openssh-server lsof iproute2 util-linux netcat-openbsd
  # the desktop program's end-to-end test runs it under a virtual X server
  xvfb xauth x11-apps x11-utils
  # the install test validates the desktop entry
  desktop-file-utils
  # the desktop benchmarks read the screen's changes from the X server's damage reports
  libxdamage-dev xdotool openbox
  # peers the benchmarks measure against
  autossh nmap
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "installed" ]]; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

# Installing openssh-server would otherwise start a system sshd on port 22; the
# tests start their own on loopback. policy-rc.d is Debian's switch for that.
policy=/usr/sbin/policy-rc.d
placed_policy=0
if [[ ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 0755 "$policy"
  placed_policy=1
fi
cleanup() {
  if [[ $placed_policy -eq 1 ]]; then
    "${as_root[@]}" rm -f "$policy"
  fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
