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

# The CUDA 11.8 toolkit from Debian 12's non-free component (see below).
CUDA_TOOLKIT_VERSION="11.8"
CUDA_PACKAGES=(nvidia-cuda-toolkit nvidia-cuda-dev)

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
  g++-11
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

# --- Private apt configurations -------------------------------------------------------------
# Packages the machine's own Debian does not carry in its components (the runtime's headers of the
# trixie suite, the CUDA 11.8 toolkit of bookworm's non-free) are fetched with a private apt
# configuration (own source list, lists, cache and state) and unpacked into deps/, so the machine's
# sources are never touched. The mirror is the one this machine already uses for Debian.
debian_mirror() {
  local mirror=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror="$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror="$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit} }' /etc/apt/sources.list)"
  fi
  [ -n "$mirror" ] || { echo "error: no Debian mirror found in this machine's apt sources" >&2; return 1; }
  echo "$mirror"
}

# private_apt_download <name> <suite> <components> <package>...: downloads the packages' .deb files
# (not their dependencies) into deps/apt-<name>/download and prints that folder.
private_apt_download() {
  local name="$1" suite="$2" components="$3"
  shift 3
  local mirror apt_dir
  mirror="$(debian_mirror)" || return 1
  apt_dir="$deps/apt-$name"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state" "$apt_dir/etc/preferences.d" \
           "$apt_dir/etc/sources.list.d" "$apt_dir/download"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite $components" > "$apt_dir/etc/sources.list"
  touch "$apt_dir/state/status"
  local apt_opts=(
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
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_opts[@]}" -q update >&2
  rm -f "$apt_dir/download"/*.deb
  (cd "$apt_dir/download" && apt-get "${apt_opts[@]}" -q download "$@" >&2)
  echo "$apt_dir/download"
}

# --- ONNX Runtime headers ---------------------------------------------------------------
ort_inc="$deps/onnxruntime/include"
if [ ! -f "$ort_inc/onnxruntime_cxx_api.h" ]; then
  download="$(private_apt_download onnxruntime "$ORT_HEADERS_SUITE" main "$ORT_HEADERS_PACKAGE")"
  deb="$(ls "$download"/${ORT_HEADERS_PACKAGE}_*.deb | head -n 1)"
  unpack="$deps/apt-onnxruntime/unpack"
  rm -rf "$unpack" && mkdir -p "$unpack"
  dpkg-deb -x "$deb" "$unpack"
  hdr_dir="$(dirname "$(find "$unpack" -name onnxruntime_cxx_api.h | head -n 1)")"
  mkdir -p "$ort_inc"
  cp "$hdr_dir"/*.h "$ort_inc/"
fi

# --- CUDA 11.8 toolkit ------------------------------------------------------------------------
# The CUDA back end is built with CUDA 11.8, the last toolkit that compiles for compute capability 6.1
# (the machine may carry a newer nvcc, which cannot). Debian 12 ships it in non-free as
# nvidia-cuda-toolkit (nvcc and its tools) and nvidia-cuda-dev (headers and the static runtime);
# only what compiling and linking the kernels needs is unpacked, laid out as a toolkit folder that
# nvcc finds its parts in through our own nvcc.profile.
cuda_dir="$deps/cuda-$CUDA_TOOLKIT_VERSION"
if ! "$cuda_dir/bin/nvcc" --version 2>/dev/null | grep -q "release $CUDA_TOOLKIT_VERSION,"; then
  download="$(private_apt_download cuda bookworm non-free "${CUDA_PACKAGES[@]}")"
  # A Debian update of the package keeps the toolkit at 11.8; anything else is refused.
  declare -A cuda_deb
  for p in "${CUDA_PACKAGES[@]}"; do
    cuda_deb[$p]="$(ls "$download/${p}_$CUDA_TOOLKIT_VERSION".*_amd64.deb 2>/dev/null | head -n 1)"
    [ -n "${cuda_deb[$p]}" ] || { echo "error: the mirror has no $p of CUDA $CUDA_TOOLKIT_VERSION:" "$download"/*.deb >&2; exit 1; }
  done
  unpack="$deps/apt-cuda/unpack"
  rm -rf "$unpack" "$cuda_dir.new" && mkdir -p "$unpack"
  dpkg-deb -x "${cuda_deb[nvidia-cuda-toolkit]}" "$unpack"
  # The development package is mostly other libraries' static archives (3 GB): take only these.
  dpkg-deb --fsys-tarfile "${cuda_deb[nvidia-cuda-dev]}" \
    | tar -x -C "$unpack" ./usr/include ./usr/lib/x86_64-linux-gnu/libcudart_static.a \
          ./usr/lib/x86_64-linux-gnu/libcudadevrt.a ./usr/lib/x86_64-linux-gnu/libculibos.a
  t="$unpack/usr/lib/nvidia-cuda-toolkit"
  mkdir -p "$cuda_dir.new/bin/crt" "$cuda_dir.new/nvvm/bin" "$cuda_dir.new/nvvm/libdevice" "$cuda_dir.new/include" "$cuda_dir.new/lib64"
  cp "$t/bin/nvcc" "$unpack"/usr/bin/{ptxas,fatbinary,nvlink,cudafe++,bin2c,cuobjdump} "$cuda_dir.new/bin/"
  cp "$t"/bin/crt/* "$cuda_dir.new/bin/crt/"
  cp "$t/bin/cicc" "$cuda_dir.new/nvvm/bin/"
  cp "$t"/libdevice/* "$cuda_dir.new/nvvm/libdevice/"
  cp -a "$unpack/usr/include/." "$cuda_dir.new/include/"
  cp "$unpack"/usr/lib/x86_64-linux-gnu/*.a "$cuda_dir.new/lib64/"
  # nvcc reads this from its own folder; paths relative to it, so the folder can move.
  cat > "$cuda_dir.new/bin/nvcc.profile" <<'PROFILE'
TOP                = $(_HERE_)/..
NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice
PATH              += $(TOP)/nvvm/bin:$(_HERE_):
INCLUDES          += "-I$(TOP)/include" $(_SPACE_)
LIBRARIES         =+ $(_SPACE_) "-L$(TOP)/lib64"
PROFILE
  rm -rf "$unpack" "$download"/*.deb "$cuda_dir"
  mv "$cuda_dir.new" "$cuda_dir"
  "$cuda_dir/bin/nvcc" --version | grep -q "release $CUDA_TOOLKIT_VERSION," || {
    echo "error: $cuda_dir/bin/nvcc is not CUDA $CUDA_TOOLKIT_VERSION" >&2; exit 1; }
fi

echo "dependencies ready in $deps"
