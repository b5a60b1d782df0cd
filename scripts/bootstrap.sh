#!/usr/bin/env bash
# Installs what the build needs from Debian's packages when it is missing.
# Safe to run again: it only looks when everything is there.
set -euo pipefail

packages=(cmake g++ g++-multilib libgtest-dev libgmock-dev googletest libbenchmark-dev
          libcli11-dev nlohmann-json3-dev libfmt-dev binutils file pkgconf)
if [[ "${PE_BOOTSTRAP_SANITIZERS:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
# The GStreamer element (gstreamer/): the core, base and check libraries,
# the base plugins (videotestsrc, decodebin, videoconvert) and
# gst-launch-1.0/gst-inspect-1.0; the good plugins' encoders, muxers and
# demuxers (vp8enc, webmmux, matroskamux, qtmux) for the test files made in
# CI; python3-gi for the Python example; dpkg-dev for the Debian package's
# dependencies (dpkg-shlibdeps).
if [[ "${PE_BOOTSTRAP_GSTREAMER:-0}" == 1 ]]; then
  packages+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
             gstreamer1.0-tools gstreamer1.0-plugins-good python3-gi gir1.2-gstreamer-1.0
             gir1.2-gst-plugins-base-1.0 dpkg-dev)
fi
# bench/run --plot draws its charts with matplotlib; CI does not plot.
if [[ "${PE_BOOTSTRAP_PLOT:-0}" == 1 ]]; then
  packages+=(python3 python3-matplotlib)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

echo "bootstrap: installing ${missing[*]}" >&2
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
