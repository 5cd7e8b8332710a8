#!/bin/sh
# The long end-to-end runs, bounded in time (about 10 minutes on 2 cores):
#   1. every test labelled "reliability" in a gcc build (fault matrix, garbled
#      replies, storm, crash safety, soak, valgrind leak check, access);
#   2. the garbled-reply and storm runs again against the service built with
#      AddressSanitizer and UndefinedBehaviorSanitizer (clang);
#   3. a short libFuzzer run of the reply decoding from tests/fuzz/corpus.
# Needs root (the service runs in a private mount namespace).
#
#   scripts/reliability.sh [GCC_BUILD_DIR [CLANG_BUILD_DIR]]
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
gcc_dir=${1:-$src/build-reliability}
asan_dir=${2:-$src/build-reliability-asan}
jobs=${VFP_RELIABILITY_JOBS:-3}

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

"$src/scripts/install-deps.sh" reliability

step "gcc build"
cmake -S "$src" -B "$gcc_dir" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$gcc_dir" -j2

step "reliability tests (gcc)"
# Each run bounds itself; CTest's per-test timeout is the backstop.
(cd "$gcc_dir" && VFP_RELIABILITY_SECONDS=60 timeout 720 \
    ctest -L reliability -j "$jobs" --output-on-failure)

step "clang build with sanitizers"
CC=clang CXX=clang++ cmake -S "$src" -B "$asan_dir" -DCMAKE_BUILD_TYPE=Debug \
    -DVFP_SANITIZE=ON -DVFP_BUILD_FUZZERS=ON >/dev/null
cmake --build "$asan_dir" -j2 --target vfingerprint-service reliability_malformed_reply_test \
    reliability_storm_test reply_decode_fuzz

step "garbled replies and storm under ASan+UBSan"
# Leak checking stays off: the service is terminated by a signal, and the
# leak check is valgrind's job. A report in the service's log fails the test.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export VFP_TIMEOUT_SCALE=2 VFP_RELIABILITY_SECONDS=60
timeout 300 "$asan_dir/tests/reliability/reliability_malformed_reply_test" &
garbled=$!
timeout 400 "$asan_dir/tests/reliability/reliability_storm_test" &
storm=$!
# Both runs are waited for before either failure counts, so none is left behind.
garbled_status=0
storm_status=0
wait "$garbled" || garbled_status=$?
wait "$storm" || storm_status=$?
if [ "$garbled_status" -ne 0 ] || [ "$storm_status" -ne 0 ]; then
    echo "reliability: garbled replies exited $garbled_status, storm exited $storm_status" >&2
    exit 1
fi

step "libFuzzer: reply decoding, 60 s from the kept corpus"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
timeout 180 "$asan_dir/tests/fuzz/reply_decode_fuzz" -max_total_time=60 -close_fd_mask=2 \
    -print_final_stats=1 "$work" "$src/tests/fuzz/corpus"

step "done"
