#!/usr/bin/env bash
# Installs every Debian package and npm module the project needs. Quick and silent when all is
# present: apt-get update runs only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev
  # The stand-in engine reads pictures through gdk-pixbuf: loaders for the WebP and AVIF pictures
  # that the library accepts.
  webp-pixbuf-loader libavif-gdk-pixbuf
  nlohmann-json3-dev libfmt-dev libsqlite3-dev libsqlitecpp-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev
  # The tests' and benchmarks' local HTTP(S) servers only; the program does not link it.
  libcpp-httplib-dev
  zlib1g-dev libarchive-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-daemon dbus-x11 libgl1-mesa-dri webkit2gtk-driver gstreamer1.0-plugins-good xdotool x11-utils
  # The end-to-end tests close the window as a window manager does (WM_DELETE_WINDOW), through
  # libX11 from a few lines of Python: xdotool cannot send that message.
  python3
  minisign chromium nodejs npm imagemagick jq ffmpeg openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian on some machines; only ask apt when absent.
filtered=()
for p in "${missing[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 || filtered+=("$p") ;;
    npm) command -v npm >/dev/null 2>&1 || filtered+=("$p") ;;
    *) filtered+=("$p") ;;
  esac
done

if [ "${#filtered[@]}" -gt 0 ]; then
  echo "install-deps: installing ${filtered[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
fi

# The web interface's modules and the end-to-end harness's WebDriver client, each from its
# committed lockfile.
for dir in ui tests/e2e; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp=$dir/node_modules/.install-stamp
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "install-deps: npm ci in $dir/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
done
