#!/bin/sh
# Installs what `make bench` needs beyond the build: nginx to compare with,
# wrk and h2load to drive both. Not part of `make check`.
set -eu
# shellcheck source=scripts/apt-packages.sh
. "$(dirname "$0")/apt-packages.sh"

PACKAGES="nginx-light wrk nghttp2-client"

# shellcheck disable=SC2086
missing=$(missing_packages $PACKAGES | tr '\n' ' ')

if [ -n "$missing" ]; then
    echo "installing: ${missing% }"
    # nginx is only started by the benchmark, on a port of its own: keep the
    # package from starting the system's service on port 80.
    policy=$(mktemp)
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    apt_get update -qq
    # shellcheck disable=SC2086
    APT_ENV="POLICYRCD=$policy" apt_get install -y -qq --no-install-recommends $missing >/dev/null
    rm -f "$policy"
fi
