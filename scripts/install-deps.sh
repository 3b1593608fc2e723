#!/usr/bin/env bash
# Installs the Debian 12 packages Quillon needs, by purpose:
#
#   bash scripts/install-deps.sh                  building and running the relay without a
#                                                 window (the first command with --headless)
#   bash scripts/install-deps.sh --window         those, and the window's (Qt 6, its texts, the fonts)
#   bash scripts/install-deps.sh --tests          all of those, and what the tests, the package
#                                                 check, fuzzing and the benchmarks need
#                                                 (scripts/run-tests.sh, .ci/run)
#   bash scripts/install-deps.sh --list [--window|--tests] prints the package names, one a line,
#                                                 and installs nothing
#
# Idempotent and quiet: packages already present are left as they are, and
# with all present it prints nothing and does not even update apt's lists.
# apt-get runs through sudo only when this is not root.
set -euo pipefail

# Building and running without a window: a C++ compiler, make and CMake, the
# event library (standalone Asio, headers only); socat and nc for the
# README's tour without serial hardware.
run_packages=(
  g++ make cmake libasio-dev
  socat netcat-openbsd
)

# The window: Qt 6 (its -dev package brings OpenGL's headers and the platform
# plugins the window needs), Qt's own texts in Japanese and the fonts of the
# window's Japanese text.
window_packages=(
  qt6-base-dev qt6-translations-l10n fonts-ipafont-gothic fonts-ipafont-mincho
)

# Everything else the tests need.
test_packages=(
  build-essential pkg-config ninja-build
  libgtest-dev libbenchmark-dev
  # the sanitized and ThreadSanitizer builds, and the fuzz targets
  clang libclang-rt-14-dev
  # the desktop tests: a virtual X server, a window manager, a panel with a tray
  xvfb openbox tint2 libx11-dev libxtst-dev
  # the package checks
  dpkg-dev file man-db groff-base systemd desktop-file-utils libxml2-utils strace util-linux
  # the Japanese locale (ja_JP.UTF-8, made below) that tests of localised text run in
  locales libc-l10n
  # real clients of the serial port over the network, and a benchmark peer
  python3-serial gensio-bin python3-gensio ser2net
)

# The locale that tests of localised text need; made when missing.
test_locale=ja_JP.UTF-8

list=0 tests=0 window=0
for arg in "$@"; do
  case $arg in
  --list) list=1 ;;
  --tests) tests=1 window=1 ;;
  --window) window=1 ;;
  *) echo "install-deps.sh: unknown argument '$arg' (--window, --tests, --list)" >&2; exit 2 ;;
  esac
done

packages=("${run_packages[@]}")
[ "$window" -eq 1 ] && packages+=("${window_packages[@]}")
[ "$tests" -eq 1 ] && packages+=("${test_packages[@]}")
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# localedef writes the locale into the system's archive: as root too.
if [ "$tests" -eq 1 ] && ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf-\?8'; then
  "${as_root[@]}" localedef -i ja_JP -c -f UTF-8 -A /usr/share/locale/locale.alias "$test_locale"
fi
