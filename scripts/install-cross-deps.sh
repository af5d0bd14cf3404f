#!/bin/sh
# Installs what the 32-bit ARM cross build and its tests under qemu-user need
# on Debian 12, beside what scripts/install-deps.sh installs; skips what is
# already installed, so a second run costs a dpkg query.
#
# The :armhf libraries come from the same archive as the host's. Boost is not
# among them: we use its headers only, and the host's serve (see
# cmake/armhf.toolchain.cmake).
set -eu

PACKAGES="
g++-arm-linux-gnueabihf qemu-user-static
libssl-dev:armhf libnghttp2-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf
libmosquitto-dev:armhf libdbus-1-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
libjemalloc2:armhf
"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

added_arch=""
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
    added_arch=yes
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ] || [ -n "$added_arch" ]; then
    echo "installing:$missing"
    $SUDO apt-get update -qq
fi
if [ -n "$missing" ]; then
    # An :armhf library must match its host copy's version, so apt may
    # upgrade the host's copy as well.
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
