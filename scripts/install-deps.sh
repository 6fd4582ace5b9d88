#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, each set on top of the one before:
#   demo  build and run the plug-in, the simulator and the monitor
#   test  also build and run the tests, benchmarks and fuzz targets, and build
#         and check the Debian package (the default)
# Usage: scripts/install-deps.sh [--check] [demo|test]
# Does nothing when they are all present; otherwise needs root (apt-get).
# --check installs nothing: exit status 0 when the set is present, 1 if not.
set -euo pipefail

# libssl-dev: the TLS transport (OpenSSL). libcpp-httplib-dev: the monitor's web view (--http).
demo_packages=(g++ cmake ninja-build pkg-config libtinyxml2-dev libssl-dev libcpp-httplib-dev)
# openssl: the command the TLS section of README makes test certificates with.
# tzdata: time-tag tests in other zones. clang and its runtime libraries
# (libclang_rt.fuzzer, the sanitizers) build the fuzz targets. dpkg-dev
# (dpkg-shlibdeps; CPack finds the binaries with file), help2man (man pages) and
# lintian build and check the package. chromium, nodejs and npm run the web
# view's browser tests (npm installs Playwright from tests/browser/package-lock.json).
test_packages=(binutils tzdata libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev
  dpkg-dev file help2man lintian openssl chromium nodejs npm iproute2 nftables)

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
set_name=${1:-test}
case $set_name in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  -h|--help) sed -n '2,9s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "install-deps.sh: unknown set '$set_name'" >&2; echo "Try 'scripts/install-deps.sh --help'." >&2; exit 2 ;;
esac

# node and npm may come with a nodejs package from elsewhere, which includes
# npm and conflicts with Debian's: the command on PATH is enough then.
present_as_command() {
  case $1 in
    nodejs) command -v node >/dev/null ;;
    npm) command -v npm >/dev/null ;;
    *) return 1 ;;
  esac
}

missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *'install ok installed'* ]] || present_as_command "$p" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
[ "$check" = 0 ] || exit 1

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
