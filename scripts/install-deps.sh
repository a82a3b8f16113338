#!/usr/bin/env bash
# Installs what building and testing need on a Debian 12 x86-64 machine: the multilib toolchain,
# clang with its fuzzing runtime (for `make fuzz`) and the i386 forms of the libraries linked.
# Does nothing when everything is there already.
set -euo pipefail
packages=(cmake make g++ g++-multilib lib32asan8 lib32ubsan1 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
