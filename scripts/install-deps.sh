#!/usr/bin/env bash
# Installs the Debian 12 (x86-64) packages that the named make targets need; does nothing when
# they are all there. Without root it uses sudo; without sudo it prints the commands to run as
# root and fails.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/install-deps.sh [TARGET...]

Installs what the make targets need (default: all):
  demo   compiler, 32-bit multilib, cmake, pugixml, libarchive, cpp-httplib and libhdf5 i386,
         nlohmann-json
  test   the same, GoogleTest/GoogleMock i386, python3-h5py, -pandas and -tables
  asan   test and the 32-bit AddressSanitizer and UndefinedBehaviorSanitizer runtimes
  bench  test and the benchmark library (i386)
  fuzz   compiler, 32-bit multilib, cmake, clang and its fuzzing runtime
  armhf  the 32-bit ARM target (make test-armhf): clang, the armhf cross libraries and binutils,
         GoogleTest/GoogleMock, pugixml, libarchive and cpp-httplib armhf, qemu-user with binfmt
  armhf-bench  armhf and the benchmark library (armhf)
  web    Node.js and the npm packages of the page of `ovtrace serve` (tools/web, npm ci)
  browser  web, Debian's chromium and the npm packages of the browser test (tests/web)
  all    all of them
EOF
}

base=(cmake make g++ g++-multilib)
gtest=(libgtest-dev:i386 libgmock-dev:i386)
xml=(libpugixml-dev:i386 libarchive-dev:i386)
# The HTTP server of `ovtrace serve`, its tests and its benchmark.
http=(libcpp-httplib-dev:i386 nlohmann-json3-dev)
# `ovtrace convert` writes HDF5 with libhdf5; its test reads the files back with Debian's h5py and
# pandas.read_hdf (for /usr/bin/python3).
hdf5=(libhdf5-dev:i386)
h5py=(python3-h5py python3-numpy python3-pandas python3-tables)
# The page of `ovtrace serve` and its browser test: Node.js (when there is no npm yet), chromium,
# and the npm packages that the package-lock.json files in these folders pin.
# The 32-bit ARM target: clang with --target=arm-linux-gnueabihf against Debian's cross libraries
# (not g++-arm-linux-gnueabihf, which conflicts with g++-multilib), the libraries of the build as
# armhf packages (multiarch), and qemu-user to run what is built; qemu-user-static with
# binfmt-support lets a test binary re-execute itself (death tests) or start the program.
armhf=(cmake make clang libstdc++-12-dev-armhf-cross libgcc-12-dev-armhf-cross libc6-dev-armhf-cross
       binutils-arm-linux-gnueabihf libc6:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf libpugixml-dev:armhf
       libarchive-dev:armhf libcpp-httplib-dev:armhf nlohmann-json3-dev qemu-user qemu-user-static
       binfmt-support)
node=()
command -v npm >/dev/null || node=(nodejs npm)
npm_dirs=()
binfmt=false
packages=()
[ $# -gt 0 ] || set -- all
for target in "$@"; do
  case "$target" in
    demo)            packages+=("${base[@]}" "${xml[@]}" "${http[@]}" "${hdf5[@]}") ;;
    test|build)      packages+=("${base[@]}" "${gtest[@]}" "${xml[@]}" "${http[@]}" "${hdf5[@]}" "${h5py[@]}") ;;
    asan|test-asan)  packages+=("${base[@]}" "${gtest[@]}" "${xml[@]}" "${http[@]}" "${hdf5[@]}" "${h5py[@]}" lib32asan8 lib32ubsan1) ;;
    bench)           packages+=("${base[@]}" "${gtest[@]}" "${xml[@]}" "${http[@]}" "${hdf5[@]}" libbenchmark-dev:i386) ;;
    fuzz)            packages+=("${base[@]}" "${xml[@]}" "${http[@]}" clang libclang-rt-14-dev) ;;
    armhf|test-armhf) packages+=("${armhf[@]}"); binfmt=true ;;
    armhf-bench|bench-armhf) packages+=("${armhf[@]}" libbenchmark-dev:armhf); binfmt=true ;;
    all)             packages+=("${base[@]}" "${gtest[@]}" "${xml[@]}" "${http[@]}" "${hdf5[@]}" "${h5py[@]}" lib32asan8 lib32ubsan1 libbenchmark-dev:i386
                                clang libclang-rt-14-dev "${armhf[@]}" libbenchmark-dev:armhf "${node[@]}" chromium)
                     npm_dirs+=(tools/web tests/web); binfmt=true ;;
    web)             packages+=("${node[@]}"); npm_dirs+=(tools/web) ;;
    browser|test-browser) packages+=("${node[@]}" chromium); npm_dirs+=(tools/web tests/web) ;;
    -h|--help)       usage; exit 0 ;;
    *)               echo "install-deps: unknown target '$target'" >&2; usage >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null; then
  echo "install-deps: no dpkg here; install these (Debian names) by other means: ${packages[*]}" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  case " ${missing[*]-} " in *" $p "*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The npm packages, as the locks pin them (npm ci); again only when a lock changed since.
npm_ci() {
  local root dir
  root="$(cd "$(dirname "$0")/.." && pwd)"
  for dir in "${npm_dirs[@]}"; do
    cmp -s "$root/$dir/package-lock.json" "$root/$dir/node_modules/.install-stamp" && continue
    echo "installing the npm packages of $dir (npm ci)"
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/$dir/package-lock.json" "$root/$dir/node_modules/.install-stamp"
  done
}

# qemu-user-static registers qemu-arm with the kernel (binfmt_misc) through binfmt-support; where
# nothing started that (a container, a machine booted since), it is enabled here, so that an
# armhf binary started by another one (a death test, the program under test) runs.
binfmt_arm() {
  $binfmt || return 0
  [ "$(cat /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null | head -n 1)" = enabled ] && return 0
  if [ "$(id -u)" -eq 0 ]; then update-binfmts --enable qemu-arm
  elif command -v sudo >/dev/null; then sudo update-binfmts --enable qemu-arm
  else echo "install-deps: qemu-arm is not registered with binfmt_misc; run as root: update-binfmts --enable qemu-arm" >&2; exit 1
  fi
}

if [ ${#missing[@]} -eq 0 ]; then npm_ci; binfmt_arm; exit 0; fi

# The foreign architectures that missing packages need and that are not enabled yet.
add_archs=()
for arch in i386 armhf; do
  case " ${missing[*]} " in
    *:$arch\ *) dpkg --print-foreign-architectures | grep -qx "$arch" || add_archs+=("$arch") ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  {
    echo "install-deps: missing packages: ${missing[*]}"
    echo "install-deps: not root and no sudo; run these as root, then make again:"
    for arch in "${add_archs[@]}"; do echo "  dpkg --add-architecture $arch"; done
    echo "  apt-get update"
    echo "  apt-get install --no-install-recommends ${missing[*]}"
  } >&2
  exit 1
fi

echo "installing: ${missing[*]}"
for arch in "${add_archs[@]}"; do "${sudo[@]}" dpkg --add-architecture "$arch"; done
"${sudo[@]}" apt-get update -qq
# Through env: sudo would drop DEBIAN_FRONTEND from the environment.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
npm_ci
binfmt_arm
