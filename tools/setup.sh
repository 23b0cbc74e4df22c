#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the AURELINE.vst3 bundle, installs it into the
# user's VST3 folder and renders a short demo through the installed copy.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AURELINE_BUILD_DIR:-$root/build}"
jobs="${AURELINE_JOBS:-$(nproc)}"

bash "$root/tools/install-deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs" --target AURELINE_VST3 aureline_testhost

bundle="$build/AURELINE_artefacts/RelWithDebInfo/VST3/AURELINE.vst3"
target="$HOME/.vst3/AURELINE.vst3"
mkdir -p "$HOME/.vst3"
rm -rf "$target.new"
cp -a "$bundle" "$target.new"
rm -rf "$target"
mv "$target.new" "$target"
echo "installed: $target"

mkdir -p "$root/out"
"$build/tools/aureline_testhost" --plugin "$target" --signal pink --seconds 6 --channels 2 \
    --set gain=0.8 --rate 48000 --block 512 --offline --wait-ms 3000 \
    --output "$root/out/demo.wav"
echo "demo rendered: $root/out/demo.wav"
