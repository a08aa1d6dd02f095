#!/usr/bin/env bash
# Builds with the thread sanitizer and runs the suites that use threads: data links, file
# workers, the link store, the resource tree under concurrent requests, logging, the control
# client. Each suite runs with the TSAN_OPTIONS of its CTest registration, which names the
# suppression file it needs (tests/support/tsan.supp, tests/resources/tsan.supp; every entry
# there says why it is needed). Extra arguments go to ctest (e.g. -R tst_logger).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTROM_TSAN_BUILD_DIR:-build-tsan}
suites=(tst_linksocket tst_linkconnection tst_kestromlinkclient tst_kestromfileworker tst_datasafety
        tst_localdb tst_plainlinkcreator tst_resourcethreads tst_nodecache tst_logger tst_filelogger tst_ipcclient)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE_THREAD=ON \
    -DKESTROM_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
start=$(date +%s)
cmake --build "$build" -j2 --target "${suites[@]}"
built=$(date +%s)
pattern="^($(IFS='|'; echo "${suites[*]}"))\$"
set +e
ctest --test-dir "$build" -R "$pattern" --output-on-failure -j2 "$@"
rc=$?
set -e
echo "tsan: build $((built - start)) s, tests $(($(date +%s) - built)) s, ctest exit $rc"
exit $rc
