#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a while: the frame-set blob's table
# reader, the ONNX model reader and checker, and the processor's state restore (the bytes a host
# hands back from a project).
#   tools/run-fuzzers.sh [seconds per fuzzer, default 60]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (parallel fuzzing processes of the
# ONNX fuzzer, default 1), AURELINE_JOBS (build jobs, default all cores).
# The state fuzzer runs the whole library, instrumented: it is built from the main tree in
# <build>/state-build (the first build compiles JUCE and all of our code with clang; later ones
# only what changed).
# Inputs that crash or hang land in <build>/artifacts/ (named after their fuzzer: frameset-,
# onnx-, state-); once fixed, copy each into tests/fixtures/frameset-fuzz/, onnx-fuzz/ or
# state-fuzz/ as any-<hash>.bin, where the unit tests replay it. The working corpora stay in
# <build>/frameset-corpus/, <build>/corpus/ and <build>/state-corpus/. The state fuzzer keeps the
# smallest input it saw for each outcome in <build>/state-outcomes/ (see tests/fixtures/state-fuzz/).
# Runs every fuzzer, then exits non-zero when any of them found something.
set -eu

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-1}"
build_jobs="${AURELINE_JOBS:-$(nproc)}"
state_build="$build/state-build"
found=""

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$build_jobs"

# Where ccache is installed, the state fuzzer's build shares it with other trees.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$state_build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAURELINE_FUZZ=ON -DAURELINE_CUDA=OFF >/dev/null
cmake --build "$state_build" -j "$build_jobs" --target StateBlobFuzzer

mkdir -p "$build/artifacts"

# The frame-set blob's table reader (small and fast: it gets a share of the same time).
mkdir -p "$build/frameset-seeds" "$build/frameset-corpus"
FRAMESET_FUZZ_SEEDS="$build/frameset-seeds" "$build/FrameSetBlobFuzzer"
"$build/FrameSetBlobFuzzer" \
    "$build/frameset-corpus" "$build/frameset-seeds" "$root/tests/fixtures/frameset-fuzz" \
    -dict="$root/fuzz/frameset.dict" \
    -max_total_time="$(( (seconds + 3) / 4 ))" \
    -max_len=40000 \
    -timeout=10 \
    -artifact_prefix="$build/artifacts/frameset-" \
    -print_final_stats=1 || found="$found frame-set"

mkdir -p "$build/seeds" "$build/corpus"
"$build/onnx_fuzz_seeds" "$build/seeds"

# Earlier findings are part of the corpus, so a regression shows up at once. Parallel jobs
# write their fuzz-<n>.log files into the build folder.
(
    cd "$build"
    "$build/OnnxModelFuzzer" \
        "$build/corpus" "$build/seeds" "$root/tests/fixtures/onnx-fuzz" \
        -dict="$root/fuzz/onnx.dict" \
        -max_total_time="$seconds" \
        -max_len=65536 \
        -timeout=10 \
        -rss_limit_mb=2048 \
        -jobs="$jobs" -workers="$jobs" \
        -artifact_prefix="$build/artifacts/onnx-" \
        -print_final_stats=1
) || found="$found ONNX"

# The state restore: one processor restores every input after the default state, so each
# finding replays on its own.
mkdir -p "$build/state-seeds" "$build/state-corpus" "$build/state-outcomes"
STATE_FUZZ_SEEDS="$build/state-seeds" "$state_build/StateBlobFuzzer"
STATE_FUZZ_OUTCOMES="$build/state-outcomes" "$state_build/StateBlobFuzzer" \
    "$build/state-corpus" "$build/state-seeds" "$root/tests/fixtures/state-fuzz" \
    -dict="$root/fuzz/state.dict" \
    -max_total_time="$seconds" \
    -max_len=8192 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/state-" \
    -print_final_stats=1 || found="$found state"

echo "smallest input per outcome of the state restore: $build/state-outcomes/"
ls "$build/state-outcomes"

if [ -n "$found" ]; then
    echo "fuzzers with findings:$found (inputs in $build/artifacts/)" >&2
    exit 1
fi
