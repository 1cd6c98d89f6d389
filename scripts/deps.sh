#!/usr/bin/env bash
# Installs what Parloo needs: Debian packages (only those missing) and
# whisper.cpp (built once into a cache outside the repo).
#   deps.sh run   what building and running the program needs
#   deps.sh       that, plus what the tests, benchmarks and packaging need
# Prints nothing on success but progress lines; exits non-zero on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/progress.sh"
scope=${1:-all}

# Building and running the program.
run_packages=(
  cmake g++ pkg-config openssl ccache
  nlohmann-json3-dev libicu-dev libssl-dev libcurl4-openssl-dev
  portaudio19-dev libasound2-dev libasound2-plugins
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxi-dev libxtst-dev
  libwayland-dev libwayland-bin wayland-protocols libxkbcommon-dev libgtk-layer-shell-dev
)

# Only the tests, benchmarks, fuzzing and the Debian package.
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libxext-dev
  xvfb dbus dbus-x11 pulseaudio pulseaudio-utils espeak-ng sox xclip xdotool
  webkit2gtk-driver xcompmgr openbox sway wtype wl-clipboard grim
  xdg-desktop-portal libglib2.0-bin python3-gi python3-dbus
  fonts-dejavu-extra fonts-symbola
  dpkg-dev lintian desktop-file-utils appstream imagemagick man-db file
)

# Test-only: the real desktops the real-desktop tests run headless (KDE
# Plasma's KWin with its portal back end and kglobalaccel, GNOME's mutter with
# its portal back end and the custom-shortcut settings schema, weston), and
# gdb for the stacks of a program a test finds stuck.
test_packages+=(
  kwin-wayland xdg-desktop-portal-kde libkf5globalaccel-bin qtwayland5 plasma-wayland-protocols
  xwayland wayland-utils
  mutter xdg-desktop-portal-gnome gnome-settings-daemon-common
  weston
  gdb
)

case "$scope" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "deps: unknown scope $scope (run or all)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
updated=""
if [ ${#missing[@]} -gt 0 ]; then
  progress "deps: installing ${#missing[@]} Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  progress "deps: Debian packages installed"
fi

# npm comes with the machine's Node.js; Debian's npm package conflicts with it.
if ! command -v npm >/dev/null; then
  progress "deps: installing nodejs and npm"
  [ -n "$updated" ] || $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

"$here/whisper.sh" >/dev/null
