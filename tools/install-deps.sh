#!/usr/bin/env bash
# Installs everything the build, the tools and the tests need on a Debian 12 machine.
# Safe to run again: every step checks what is already there.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/deps"
mkdir -p "$deps"

# Pinned ONNX Runtime: the library comes from the npm package, the headers from Debian's
# libonnxruntime-dev of the trixie suite (bookworm has none). 1.27.0 is the newest release whose
# Linux x64 library carries no telemetry uploader (1.29.0 and later do; see the README). A library
# already in deps/ that does not match the sha256 is replaced.
ORT_NPM_PACKAGE="onnxruntime-node@1.27.0"
ORT_LIB_SHA256="d8aff4aa8abee8fb2abb2f2f2459ffc94461e781e41b9f7c072829dd0d470221"
ORT_HEADERS_PACKAGE="libonnxruntime-dev"
ORT_HEADERS_SUITE="trixie"

packages=(
  build-essential cmake ninja-build pkg-config git
  juce-modules-source
  libfreetype-dev libfontconfig1-dev libasound2-dev libcurl4-openssl-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan-dev glslc spirv-tools mesa-vulkan-drivers vulkan-validationlayers
  libebur128-dev
  python3-onnx python3-numpy python3-cryptography
  xvfb twm xauth xfonts-base xfonts-75dpi xfonts-100dpi
  python3-pil fonts-inter
  clang libclang-rt-14-dev ccache
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if ! command -v npm >/dev/null 2>&1; then :; fi
  # npm may already come from elsewhere (the machine image); do not fight over it.
  if command -v npm >/dev/null 2>&1; then
    filtered=(); for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
    missing=("${filtered[@]}")
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# --- ONNX Runtime library ---------------------------------------------------------------
ort_lib="$deps/onnxruntime/lib/libonnxruntime.so.1"
if [ ! -f "$ort_lib" ] || ! echo "$ORT_LIB_SHA256  $ort_lib" | sha256sum -c --quiet - >/dev/null 2>&1; then
  [ -f "$ort_lib" ] && echo "replacing $ort_lib: it is not the library of $ORT_NPM_PACKAGE"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "$ORT_NPM_PACKAGE" >/dev/null)
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  mkdir -p "$(dirname "$ort_lib")"
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_lib.new"
  rm -rf "$tmp"
  if ! echo "$ORT_LIB_SHA256  $ort_lib.new" | sha256sum -c --quiet -; then
    echo "error: the ONNX Runtime library from $ORT_NPM_PACKAGE does not match its pinned sha256" >&2
    rm -f "$ort_lib.new"
    exit 1
  fi
  mv "$ort_lib.new" "$ort_lib"
fi

# --- ONNX Runtime headers ---------------------------------------------------------------
# A private apt configuration (own source list, lists, cache and state) so the machine's own
# sources are never touched. The mirror is the one this machine already uses for Debian.
ort_inc="$deps/onnxruntime/include"
if [ ! -f "$ort_inc/onnxruntime_cxx_api.h" ]; then
  mirror=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror="$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror="$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit} }' /etc/apt/sources.list)"
  fi
  [ -n "$mirror" ] || { echo "error: no Debian mirror found in this machine's apt sources" >&2; exit 1; }

  apt_dir="$deps/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state" "$apt_dir/etc/preferences.d" "$apt_dir/etc/sources.list.d" "$apt_dir/download"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $ORT_HEADERS_SUITE main" > "$apt_dir/etc/sources.list"
  touch "$apt_dir/state/status"
  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/etc/sources.list.d"
    -o "Dir::Etc::Preferences=$apt_dir/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$apt_dir/etc/preferences.d"
    -o "Dir::State=$apt_dir/state"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::State::status=$apt_dir/state/status"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Architecture=amd64"
    -o "Debug::NoLocking=1"
  )
  apt-get "${apt_opts[@]}" -q update
  (cd "$apt_dir/download" && apt-get "${apt_opts[@]}" -q download "$ORT_HEADERS_PACKAGE")
  deb="$(ls "$apt_dir/download"/${ORT_HEADERS_PACKAGE}_*.deb | head -n 1)"
  unpack="$apt_dir/unpack"
  rm -rf "$unpack" && mkdir -p "$unpack"
  dpkg-deb -x "$deb" "$unpack"
  hdr_dir="$(dirname "$(find "$unpack" -name onnxruntime_cxx_api.h | head -n 1)")"
  mkdir -p "$ort_inc"
  cp "$hdr_dir"/*.h "$ort_inc/"
fi

echo "dependencies ready in $deps"
