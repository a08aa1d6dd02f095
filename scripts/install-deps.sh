#!/usr/bin/env bash
# Installs the Debian packages that building and testing Kestrom need, and the browser
# tests' npm packages.
# Safe to run again: it does nothing and says nothing when all are there.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite
    libssl-dev openssl libtag1-dev zlib1g-dev libcpp-httplib-dev
    fonts-dejavu-core
    sqlite3 procps
    dpkg-dev desktop-file-utils curl
    chromium
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
# Node and npm for the browser tests; a Node from elsewhere that brings its own npm is kept.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests' driver, exactly as the lock file names it; again only when the lock changed.
web="$(dirname "$0")/../tests/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
    echo "Installing the browser tests' packages"
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
