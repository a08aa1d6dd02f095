#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers and runs the whole
# test suite under them, with leak checking on. Any report fails the test that caused it.
# Extra arguments go to ctest (e.g. -R tst_linkmessage).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTROM_ASAN_BUILD_DIR:-build-asan}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE_ADDRESS=ON \
    -DKESTROM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
start=$(date +%s)
cmake --build "$build" -j2
built=$(date +%s)
# detect_leaks is the default on Linux; said here so that nobody's environment turns it off.
# A small quarantine: the memory-growth checks of the control channel compare resident sizes,
# and the default quarantine alone holds 256 MiB of freed blocks.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Leaks inside third-party libraries only; tests/support/lsan.supp says why for each.
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
set +e
ctest --test-dir "$build" --output-on-failure -j2 "$@"
rc=$?
set -e
echo "asan: build $((built - start)) s, tests $(($(date +%s) - built)) s, ctest exit $rc"
exit $rc
