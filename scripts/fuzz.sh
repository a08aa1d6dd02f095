#!/usr/bin/env bash
# Runs one fuzz target, or all of them one after another, for SECONDS each:
#   scripts/fuzz.sh TARGET|all SECONDS
# Targets are the fuzz/fuzz_<name>.cpp files. The build (clang, libFuzzer, address and
# undefined-behaviour sanitizers) goes to $KESTROM_FUZZ_BUILD_DIR (default build-fuzz). Each run
# starts from the kept corpus fuzz/corpus/<name>/ and grows a working copy inside the build
# folder; the kept corpus changes only by hand. A crash is written to <build>/crashes/<name>/:
# fix it, then keep the input in fuzz/crashes/<name>/ so that CTest replays it from then on.
# $KESTROM_FUZZ_ARGS adds libFuzzer options, e.g. "-fork=1 -ignore_crashes=1" to go on past a
# crash that is known and being fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 TARGET|all SECONDS" >&2
    exit 2
fi
what=$1
seconds=$2
build=${KESTROM_FUZZ_BUILD_DIR:-build-fuzz}

all_targets=()
for source in fuzz/fuzz_*.cpp; do
    name=${source#fuzz/fuzz_}
    all_targets+=("${name%.cpp}")
done
if [ "$what" = all ]; then
    targets=("${all_targets[@]}")
elif [ -f "fuzz/fuzz_$what.cpp" ]; then
    targets=("$what")
else
    echo "no fuzz target '$what'; there are: ${all_targets[*]}" >&2
    exit 2
fi

if ! command -v clang++ >/dev/null; then
    echo "clang++ is needed (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_FUZZ=ON \
    -DKESTROM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

# Pictures and audio files need more room than messages and frames.
max_len() {
    case $1 in
        preview|customattributes|exif) echo 16384 ;;
        *) echo 4096 ;;
    esac
}

status=0
summary=()
for target in "${targets[@]}"; do
    work="$build/corpus/$target"
    crashes="$build/crashes/$target"
    mkdir -p "$work" "$crashes"
    cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
    log="$build/fuzz-$target.log"
    echo "== $target for ${seconds}s (log: $log)"
    set +e
    # Leaks are reported by the sanitizer build of the test suite; here they would stop the
    # run at Qt's one-time allocations.
    ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen \
        "$build/fuzz/fuzz_$target" "$work" fuzz/corpus/"$target" \
        -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=30 -rss_limit_mb=2560 -malloc_limit_mb=1024 \
        -artifact_prefix="$crashes/" -print_final_stats=1 ${KESTROM_FUZZ_ARGS:-} >"$log" 2>&1
    rc=$?
    set -e
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # Fork mode prints no final statistics: take the last progress line's count.
    [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    found=$(ls "$crashes" | wc -l)
    line="$target: ${runs:-?} executions, cov ${cov:-?}, ft ${ft:-?}, $found crash inputs in $crashes, exit $rc"
    summary+=("$line")
    echo "$line"
    [ "$rc" -eq 0 ] || { status=1; grep -E '^(==|SUMMARY|fuzz property)' "$log" | head -5; }
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
