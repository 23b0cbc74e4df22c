#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a while.
#   tools/run-fuzzers.sh [seconds per fuzzer, default 60]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (parallel fuzzing processes, default 1).
# Inputs that crash or hang land in <build>/artifacts/; once fixed, copy each into
# tests/fixtures/onnx-fuzz/ (or tests/fixtures/frameset-fuzz/) as any-<hash>.bin, where the unit
# tests replay it. The working corpora stay in <build>/corpus/ and <build>/frameset-corpus/.
# Exits non-zero when a fuzzer found something.
set -eu

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-1}"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"

# The frame-set blob's table reader (small and fast: it gets a share of the same time).
mkdir -p "$build/frameset-seeds" "$build/frameset-corpus" "$build/artifacts"
FRAMESET_FUZZ_SEEDS="$build/frameset-seeds" "$build/FrameSetBlobFuzzer"
"$build/FrameSetBlobFuzzer" \
    "$build/frameset-corpus" "$build/frameset-seeds" "$root/tests/fixtures/frameset-fuzz" \
    -dict="$root/fuzz/frameset.dict" \
    -max_total_time="$(( (seconds + 3) / 4 ))" \
    -max_len=40000 \
    -timeout=10 \
    -artifact_prefix="$build/artifacts/" \
    -print_final_stats=1

mkdir -p "$build/seeds" "$build/corpus" "$build/artifacts"
"$build/onnx_fuzz_seeds" "$build/seeds"

# Earlier findings are part of the corpus, so a regression shows up at once. Parallel jobs
# write their fuzz-<n>.log files into the build folder.
cd "$build"
"$build/OnnxModelFuzzer" \
    "$build/corpus" "$build/seeds" "$root/tests/fixtures/onnx-fuzz" \
    -dict="$root/fuzz/onnx.dict" \
    -max_total_time="$seconds" \
    -max_len=65536 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -jobs="$jobs" -workers="$jobs" \
    -artifact_prefix="$build/artifacts/" \
    -print_final_stats=1
