#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. A no-op when all are present.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libasio-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
  libpcre2-dev libspdlog-dev libfmt-dev uuid-dev libidn2-dev libicu-dev
  libglib2.0-dev libgtk-4-dev libadwaita-1-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  curl sqlite3 tinyproxy dante-server dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb xauth libxtst6 python3-cryptography python3-dbusmock locales gettext imagemagick at-spi2-core
)

wanted=("${build_packages[@]}")
if [ "${1:-}" = "--tests" ]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
