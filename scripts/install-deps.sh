#!/usr/bin/env bash
# Installs every Debian package that building and testing the agent needs.
# Idempotent: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev openssl
  nlohmann-json3-dev libpcre2-dev libglib2.0-dev
  googletest libgmock-dev
  libutf8proc-dev libisal-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev
  tmux bash procps
  tar gzip python3 libarchive-tools  # archives made and read by the unpack tests (GNU tar, gzip, Python, bsdtar)
  e2fsprogs  # mkfs.ext4 for the tests' disks of their own (a disk whose flush fails, a second disk)
  trash-cli  # trash-list reads what the tests trashed, as the user's own tool
  xvfb xauth x11-utils dbus dbus-x11 python3-dbusmock at-spi2-core
  chromium imagemagick fonts-noto-cjk
  libvterm-dev  # only for the emulator benchmark (bench/vt_bench), never linked by the agent
)

missing=()
# Node's own packages already bring npm; Debian's npm conflicts with them.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
