#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (through apt, only what is missing).
set -euo pipefail

packages=(
  cmake make g++ pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  libsqlite3-dev nettle-dev libzstd-dev
  slurm-wlm munge
  libzydis-dev libzycore-dev libdw-dev libelf-dev libcapstone-dev
  binutils
  g++-mingw-w64-i686 g++-mingw-w64-x86-64
  golang-go rustc fp-compiler
  clang lld llvm llvm-dev
  libc6-dev-arm64-cross libgcc-12-dev-arm64-cross libc6-dev-armhf-cross libgcc-12-dev-armhf-cross binutils-arm-linux-gnueabihf binutils-aarch64-linux-gnu
  chromium
  gcc-multilib
  wine wine32:i386
)

# Another apt (a second checkout, unattended upgrades) is waited for, not failed on.
apt_get() {
  local log
  log=$(mktemp)
  for _ in $(seq 90); do
    local status=0
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@" 2>"$log" || status=$?
    cat "$log" >&2
    if [ "$status" = 0 ]; then
      rm -f "$log"
      return 0
    fi
    grep -q "Could not get lock" "$log" || { rm -f "$log"; return 1; }
    sleep 10
  done
  rm -f "$log"
  return 1
}

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  apt_get update -q
  apt_get install -y -q "${missing[@]}"
elif [ "${need_update:-0}" = 1 ]; then
  apt_get update -q
fi
