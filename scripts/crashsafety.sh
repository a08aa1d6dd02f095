#!/usr/bin/env bash
# Kills the real service with SIGKILL at random moments while a remote user reads, writes,
# copies and asks for public links, restarts it and checks it each time: it starts and links
# again, its link database is whole and answers, its settings load, and nothing in the share
# changed but the files being written. Usage: scripts/crashsafety.sh [TRIALS] (default 50).
# KESTROM_CRASH_SEED=<n> repeats a run; the seed of every run is printed first.
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-50}
build=${KESTROM_BUILD_DIR:-build}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target kestrom tst_crashsafety
start=$(date +%s)
set +e
KESTROM_CRASH_TRIALS=$trials KESTROM_TEST_BINARY_DIR=$(cd "$build" && pwd) QT_QPA_PLATFORM=offscreen \
    "$build/tests/crash/tst_crashsafety" "${@:2}"
rc=$?
set -e
echo "crashsafety: $trials trials in $(($(date +%s) - start)) s, exit $rc"
exit $rc
