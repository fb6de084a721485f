#!/usr/bin/env bash
# Installs the Debian packages one purpose needs; packages already installed are left alone.
#   scripts/install-deps.sh run          build and run the slot and the simulated upstream
#   scripts/install-deps.sh test         the above, plus the test suite, the sanitizer build, the
#                                        filter fuzzer, the Windows cross-compile checks and the
#                                        benchmarks (the default)
#   scripts/install-deps.sh bench-tools  wrk and nginx for the HTTP comparison benchmarks
# Runs apt-get directly as root and through sudo otherwise; a user without sudo gets the list of
# missing packages and the command to install them.
set -euo pipefail

purpose=${1:-test}
run_packages=(
  cmake g++ ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libre2-dev libfmt-dev
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix
)
case "$purpose" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  bench-tools) packages=(wrk nginx) ;;
  *)
    echo "usage: $0 [run|test|bench-tools]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    {
      echo "install-deps: these Debian packages are missing: ${missing[*]}"
      echo "install-deps: installing them needs root, and sudo is not available. As root, run:"
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
      echo "install-deps: or run this script as root: su -c '$0 $purpose'"
    } >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
