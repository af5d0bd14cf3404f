# shellcheck shell=sh
# Sourced by the install-*.sh scripts: which packages are missing, and apt-get
# run so that it waits for another program at work on the packages rather
# than fail at once (on a freshly booted Debian, unattended-upgrades holds
# them for minutes).

# How long all the waits of one run may last together, in seconds.
APT_WAIT_SECONDS=600

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

# Prints those of the packages named that are not installed. A plain name
# means the build's own architecture (or a package for all of them): a copy
# of another architecture, such as the cross build's :armhf libraries, counts
# neither way. A name:arch means that architecture's copy. A package is
# installed when dpkg says so without an error flag, held or not.
missing_packages() {
    native=$(dpkg --print-architecture)
    # shellcheck disable=SC2016
    installed=$(for p in "$@"; do echo "${p%%:*}"; done | sort -u |
        xargs -r dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Abbrev}\n' 2>/dev/null |
        awk 'substr($2, 2, 1) == "i" && length($2) == 2 { print $1 }')
    for p in "$@"; do
        case "$p" in
        *:*) wanted="$p" ;;
        *) wanted="$p:$native $p:all" ;;
        esac
        found=""
        for w in $wanted; do
            if printf '%s\n' "$installed" | grep -qxF "$w"; then found=yes; fi
        done
        [ -n "$found" ] || printf '%s\n' "$p"
    done
}

# "process PID (NAME)" of the program that holds a lock on the file (apt and
# dpkg lock theirs with fcntl, which /proc/locks lists by device and inode),
# or nothing. Where the file is seen through an overlay (a container's root)
# /proc/locks gives another device than stat does: there a lock on the same
# inode counts when its holder has the file open.
lock_holder() {
    ids=$(stat -L -c '%Hd %Ld %i' "$1" 2>/dev/null) || return 0
    # shellcheck disable=SC2086
    set -- "$1" $ids
    key=$(printf '%02x:%02x:%s' "$2" "$3" "$4")
    awk -v ino=":$4" '$2 != "->" && $5 > 0 &&
        substr($6, length($6) - length(ino) + 1) == ino { print $5, $6 }' /proc/locks |
        while read -r pid dev; do
            if [ "$dev" = "$key" ] || holds_open "$pid" "$1"; then
                printf 'process %s (%s)' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)"
                break
            fi
        done
}

holds_open() {
    file=$(stat -L -c '%d %i' "$2")
    for fd in /proc/"$1"/fd/*; do
        if [ "$(stat -L -c '%d %i' "$fd" 2>/dev/null)" = "$file" ]; then return 0; fi
    done
    return 1
}

# Seconds left of the run's time to wait, which starts with its first wait.
apt_wait_left() {
    if [ -z "${apt_deadline:-}" ]; then
        echo "$APT_WAIT_SECONDS"
        return
    fi
    left=$((apt_deadline - $(date +%s)))
    [ "$left" -gt 0 ] || left=0
    echo "$left"
}

# Waits while another program holds the lock file, saying so; fails, naming
# it, when the run's time to wait has gone.
wait_for_lock() {
    holder=$(lock_holder "$1")
    [ -n "$holder" ] || return 0
    : "${apt_deadline:=$(($(date +%s) + APT_WAIT_SECONDS))}"
    echo "another program is installing or updating packages: $holder holds $1;" \
        "waiting up to $(apt_wait_left) s for it to end" >&2
    while holder=$(lock_holder "$1") && [ -n "$holder" ]; do
        if [ "$(apt_wait_left)" -eq 0 ]; then
            give_up "$1" "$holder"
            return 1
        fi
        sleep 1
    done
    echo "$1 is free: going on" >&2
}

give_up() {
    echo "gave up waiting: $1 is still held by $2; run this again once it has ended" >&2
}

# apt-get as root with the arguments given, once no other program holds what
# it takes: the package lists for an update, dpkg's lock otherwise. dpkg's
# lock may be taken between the look and apt's own attempt, so apt waits for
# it too; a lock taken there while the lists are updated is waited for again.
# APT_ENV: variables for apt-get's environment.
apt_get() {
    case "$1" in
    update) lock=/var/lib/apt/lists/lock ;;
    *) lock=/var/lib/dpkg/lock-frontend ;;
    esac
    while :; do
        wait_for_lock "$lock" || return 1
        # shellcheck disable=SC2086
        if $SUDO env DEBIAN_FRONTEND=noninteractive ${APT_ENV:-} \
            apt-get -o DPkg::Lock::Timeout="$(apt_wait_left)" "$@"; then
            return 0
        fi
        holder=$(lock_holder "$lock")
        if [ -z "$holder" ]; then return 1; fi
        : "${apt_deadline:=$(($(date +%s) + APT_WAIT_SECONDS))}"
        if [ "$(apt_wait_left)" -eq 0 ]; then
            give_up "$lock" "$holder"
            return 1
        fi
    done
}
