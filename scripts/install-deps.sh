#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again; runs apt as root, or through sudo for a normal user.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # the sanitizer build and the fuzz targets (clang, its sanitizer runtimes and libFuzzer)
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  nlohmann-json3-dev
  libsodium-dev
  libcurl4-openssl-dev ca-certificates
  libsecret-1-dev libglib2.0-dev
  libpulse-dev
  libopus-dev
  libjpeg62-turbo-dev linux-libc-dev
  libqrcodegencpp-dev
  libzxing-dev
  qt6-base-dev fonts-dejavu-core fonts-open-sans
  libx11-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  # run
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  xdg-utils
  # test services
  dbus dbus-x11 libglib2.0-bin gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils
  libcpp-httplib-dev libssl-dev openssl libsqlite3-dev curl
  coturn
  # an independent WebRTC peer for the interoperability tests
  python3-aiortc
  xvfb xauth
  # driving and photographing windows on the test display
  xdotool x11-utils imagemagick libxtst-dev
  iproute2 util-linux procps
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: every package is installed"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
