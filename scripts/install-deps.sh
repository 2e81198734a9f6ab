#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: it asks apt only for
# what dpkg does not already show as installed, and refreshes the package lists only then.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config
  libssl-dev libsodium-dev
  librocksdb-dev
  libboost-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libcli11-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  wabt
  python3
  faketime
  clang-16 libclang-rt-16-dev lld-16
  llvm-16  # llvm-symbolizer for the fuzz runs' stacks
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
