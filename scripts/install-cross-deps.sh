#!/bin/sh
# Installs what the 32-bit ARM cross build and its tests under qemu-user need
# on Debian 12, beside what scripts/install-deps.sh installs; skips what is
# already installed, so a second run costs a dpkg query.
#
# The :armhf libraries come from the same archive as the host's. Boost is not
# among them: we use its headers only, and the host's serve (see
# cmake/armhf.toolchain.cmake).
set -eu
# shellcheck source=scripts/apt-packages.sh
. "$(dirname "$0")/apt-packages.sh"

PACKAGES="
g++-arm-linux-gnueabihf qemu-user-static
libssl-dev:armhf libnghttp2-dev:armhf libspdlog-dev:armhf libfmt-dev:armhf
libmosquitto-dev:armhf libdbus-1-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
libjemalloc2:armhf
"

added_arch=""
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    wait_for_lock /var/lib/dpkg/lock-frontend
    $SUDO dpkg --add-architecture armhf
    added_arch=yes
fi

# shellcheck disable=SC2086
missing=$(missing_packages $PACKAGES | tr '\n' ' ')

if [ -n "$missing" ] || [ -n "$added_arch" ]; then
    echo "installing: ${missing% }"
    apt_get update -qq
fi
if [ -n "$missing" ]; then
    # An :armhf library must match its host copy's version, so apt may
    # upgrade the host's copy as well.
    # shellcheck disable=SC2086
    apt_get install -y -qq --no-install-recommends $missing >/dev/null
fi
