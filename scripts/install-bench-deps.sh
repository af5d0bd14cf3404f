#!/bin/sh
# Installs what `make bench` needs beyond the build: nginx to compare with,
# wrk and h2load to drive both. Not part of `make check`.
set -eu

PACKAGES="nginx-light wrk nghttp2-client"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "installing:$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    # nginx is only started by the benchmark, on a port of its own: keep the
    # package from starting the system's service on port 80.
    policy=$(mktemp)
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    $SUDO apt-get update -qq
    $SUDO env POLICYRCD="$policy" DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends $missing >/dev/null
    rm -f "$policy"
fi
