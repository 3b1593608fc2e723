#!/usr/bin/env bash
# Installs everything Quillon needs to build, run and test on Debian 12.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev
  fonts-ipafont-gothic fonts-ipafont-mincho
  # Qt's own texts (file dialogs, edit menus) in Japanese
  qt6-translations-l10n
  libgtest-dev libbenchmark-dev
  socat netcat-openbsd
  # the desktop tests: a virtual X server, a window manager, a panel with a tray
  xvfb openbox tint2 libx11-dev libxtst-dev
  # the fuzz targets and the sanitized test builds
  clang libclang-rt-14-dev ninja-build
  # the package checks
  dpkg-dev file man-db groff-base systemd desktop-file-utils libxml2-utils strace util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
