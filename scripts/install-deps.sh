#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev nettle-dev libdb5.3-dev libdb5.3++-dev libudt-dev
  libminiupnpc-dev libcurl4-openssl-dev
  nginx-light ffmpeg curl python3 procps
  iproute2 nftables socat miniupnpc miniupnpd-nftables
  redis-server libhiredis-dev
  nlohmann-json3-dev chromium
  libavformat-dev libavcodec-dev libavutil-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gir1.2-gst-rtsp-server-1.0 python3-gi
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# miniupnpd asks questions at install time; the tests write their own configuration.
echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections || true
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
# The packaged nginx service is not ours; tests start their own instance.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet nginx 2>/dev/null; then
  $SUDO systemctl stop nginx || true
fi
