#!/bin/sh
# Installs the Debian 12 packages the build and the tests use; skips what is
# already installed, so a second run costs a dpkg query.
set -eu
# shellcheck source=scripts/apt-packages.sh
. "$(dirname "$0")/apt-packages.sh"

# "build": what configuring and building needs, and what the demo runs with
# (a newcomer's first command should not wait for a browser to install).
# Anything else ("all", the default) adds what the tests run with.
SET=${1:-all}

PACKAGES="
build-essential cmake ninja-build ccache pkg-config
libboost1.81-dev libssl-dev libnghttp2-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
libkainjow-mustache-dev libmosquitto-dev libdbus-1-dev libengine-pkcs11-openssl libjemalloc-dev
libgtest-dev libgmock-dev
python3 openssl util-linux procps
"
if [ "$SET" != build ]; then
    PACKAGES="$PACKAGES
python3-pytest python3-h2 python3-websockets python3-paho-mqtt python3-dbus python3-gi
mosquitto softhsm2 opensc curl nghttp2-client dbus iproute2 strace
chromium fonts-ipafont-gothic
"
    # The machine may bring its own Node.js; Debian's only when there is none.
    command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs npm"
fi

# shellcheck disable=SC2086
missing=$(missing_packages $PACKAGES | tr '\n' ' ')

if [ -n "$missing" ]; then
    echo "installing: ${missing% }"
    apt_get update -qq
    # shellcheck disable=SC2086
    apt_get install -y -qq --no-install-recommends $missing >/dev/null
fi

# Browser tests drive Debian's chromium with playwright-core from npm.
if [ "$SET" != build ] && [ -f tests/e2e/browser/package.json ] && [ ! -d tests/e2e/browser/node_modules/playwright-core ]; then
    (cd tests/e2e/browser && npm ci --no-audit --no-fund --silent)
fi
