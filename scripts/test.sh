#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, runs the
# core's tests once more under AddressSanitizer + UndefinedBehaviorSanitizer,
# then runs the whole suite. Exits non-zero when any step fails; the last
# lines are ctest's summary of the whole suite.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc 2>/dev/null || echo 2)
failed=()

step() {
  local name=$1
  shift
  echo "==> $name"
  if ! "$@"; then
    echo "==> FAILED: $name" >&2
    failed+=("$name")
    return 1
  fi
}

step "install dependencies" bash scripts/install-deps.sh || exit 1

# sshd refuses to start as root without its privilege-separation folder; the
# tests' own sshd needs it too.
if [[ ! -d /run/sshd ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    mkdir -p /run/sshd && chmod 0755 /run/sshd
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo mkdir -p /run/sshd && sudo chmod 0755 /run/sshd
  fi
fi

# --- main build: everything, warnings as errors ----------------------------
main_built=0
if step "configure build/" cmake -S . -B build -G Ninja \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWATCH_WERROR=ON \
   && step "build build/" cmake --build build -j "$jobs"; then
  main_built=1
fi

# The sanitized and the fuzz builds exist only to be run here: line tables
# (-g1) are all their reports need, and full debug information is a good part
# of their compile time. -O1 is the sanitizers' and libFuzzer's own advice,
# and compiles the instrumented code in about 60% of -O2's time.
instrumented_flags=-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

# --- the core under ASan + UBSan -------------------------------------------
if step "configure build-sanitize/" cmake -S . -B build-sanitize -G Ninja \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo "$instrumented_flags" -DTIDEWATCH_WERROR=ON -DTIDEWATCH_SANITIZE=ON \
     -DTIDEWATCH_BUILD_APP=OFF -DTIDEWATCH_BUILD_BENCH=OFF \
   && step "build build-sanitize/" cmake --build build-sanitize -j "$jobs"; then
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    step "core tests under sanitizers" \
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure --no-tests=error
fi

# --- FUZZ HOOK ---------------------------------------------------------------
# Short, bounded fuzz runs go here (clang + libFuzzer in their own build folder,
# each target with -max_total_time of a few tens of seconds), registered as
#   step "fuzz <Target>" <command>
# Seeds are in fuzz/corpus/<Target>; the corpus each run grows is kept in
# build-fuzz/corpus/<Target>; a crash leaves its input as build-fuzz/crash-*
# (rerun it with: build-fuzz/fuzz/<Target> <file>).
fuzz_run() {
  local target=$1 seconds=$2 log="build-fuzz/$1.log"
  mkdir -p "build-fuzz/corpus/$target"
  if build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
       -dict="fuzz/$target.dict" -artifact_prefix=build-fuzz/ \
       "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 2 "$log"
  else
    tail -n 60 "$log" >&2
    return 1
  fi
}
if step "configure build-fuzz/" env CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo "$instrumented_flags" -DTIDEWATCH_BUILD_FUZZ=ON \
     -DTIDEWATCH_BUILD_APP=OFF -DTIDEWATCH_BUILD_TESTS=OFF -DTIDEWATCH_BUILD_BENCH=OFF \
   && step "build build-fuzz/" cmake --build build-fuzz -j "$jobs" --target ConfigParseFuzz; then
  step "fuzz ConfigParseFuzz" fuzz_run ConfigParseFuzz 25
fi
# --- END FUZZ HOOK -----------------------------------------------------------

# --- the whole suite (last, so its summary closes the output) ---------------
if [[ $main_built -eq 1 ]]; then
  step "all tests" ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error
fi

if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'test.sh: failed steps:' >&2
  printf ' [%s]' "${failed[@]}" >&2
  printf '\n' >&2
  exit 1
fi
