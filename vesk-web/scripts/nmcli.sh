#!/bin/sh
# NetworkManager access for vesk-web: nmcli.sh ACTION [ARGS...]
#
# Arguments come from the web server and, through it, from clients. Each one
# reaches nmcli as a single word after a selector keyword (id, uuid), a
# property name or a keyword, and a name nmcli could take for an option is
# refused. Values nmcli takes as they are (a property's, a password) pass, and
# so does an SSID but for the few options nmcli still looks for in its place.
set -eu

die() {
    printf 'nmcli.sh: %s\n' "$*" >&2
    exit 2
}

H='[0-9a-fA-F]'
UUID_PATTERN="$H$H$H$H$H$H$H$H-$H$H$H$H-$H$H$H$H-$H$H$H$H-$H$H$H$H$H$H$H$H$H$H$H$H"

# Sets SEL_KIND/SEL_VALUE for a connection given by uuid or by name.
select_connection() {
    case $1 in
        '') die "empty connection" ;;
        -*) die "connection must not begin with '-': $1" ;;
    esac
    # shellcheck disable=SC2254 # the pattern is meant as a pattern
    case $1 in
        $UUID_PATTERN) SEL_KIND=uuid ;;
        *) SEL_KIND=id ;;
    esac
    SEL_VALUE=$1
}

check_device() {
    case $1 in
        '' | -* | *[!A-Za-z0-9_.:@-]*) die "invalid device name: $1" ;;
    esac
}

check_property() {
    case $1 in
        [A-Za-z0-9]*.[A-Za-z0-9]*) ;;
        *) die "invalid property name: $1" ;;
    esac
    case $1 in
        *[!A-Za-z0-9._-]*) die "invalid property name: $1" ;;
    esac
}

# nmcli could still take a name or address after a keyword for an option.
check_value() {
    case $2 in
        -*) die "$1 must not begin with '-'" ;;
    esac
}

# An SSID is any name its owner chose, "-=HOME=-" and "" too. In its place,
# nmcli reads only --ask and --show-secrets as options, after "-" or "--" and
# shortened to any non-empty beginning ("-a", "--show"). It has no other way
# to mark a word as the SSID: "--" there is an SSID, not the end of options.
check_ssid() {
    case $1 in
        --?*) given=${1#--} ;;
        -?*) given=${1#-} ;;
        *) return 0 ;;
    esac
    for option in ask show-secrets; do
        case $option in
            "$given"*) die "SSID would be read as nmcli's option --$option: $1" ;;
        esac
    done
}

need_args() {
    [ "$1" -eq "$2" ] || die "$ACTION takes $2 argument(s)"
}

[ $# -ge 1 ] || die "no action"
ACTION=$1
shift

case $ACTION in
    list)
        need_args $# 0
        exec nmcli -t -f NAME,UUID,TYPE,DEVICE,STATE connection show
        ;;
    show)
        need_args $# 1
        select_connection "$1"
        exec nmcli -t connection show "$SEL_KIND" "$SEL_VALUE"
        ;;
    show_dev)
        need_args $# 1
        check_device "$1"
        # The device record, not the profile's: only it has the hardware
        # address and the addresses the device holds now.
        exec nmcli -t device show "$1"
        ;;
    modify)
        [ $# -ge 1 ] || die "modify needs a connection"
        select_connection "$1"
        shift
        [ $# -ge 2 ] || die "modify needs property and value pairs"
        [ $(($# % 2)) -eq 0 ] || die "modify needs property and value pairs"
        i=0
        n=$#
        while [ "$i" -lt "$n" ]; do
            if [ $((i % 2)) -eq 0 ]; then check_property "$1"; fi
            # Rotate: the checked argument goes to the end, keeping the order.
            set -- "$@" "$1"
            shift
            i=$((i + 1))
        done
        exec nmcli connection modify "$SEL_KIND" "$SEL_VALUE" "$@"
        ;;
    wifi_connect)
        [ $# -ge 1 ] || die "wifi_connect needs an SSID"
        check_ssid "$1"
        ssid=$1
        shift
        [ $(($# % 2)) -eq 0 ] || die "wifi_connect needs keyword and value pairs"
        i=0
        n=$#
        while [ "$i" -lt "$n" ]; do
            if [ $((i % 2)) -eq 0 ]; then
                key=$1
                case $key in
                    # nmcli takes the argument after "password" as the
                    # password whatever it begins with: "-Tokyo2024!" is one.
                    password) ;;
                    bssid) check_value bssid "$2" ;;
                    ifname) check_device "$2" ;;
                    hidden)
                        case $2 in
                            yes | no) ;;
                            *) die "hidden must be yes or no: $2" ;;
                        esac
                        ;;
                    *) die "unknown wifi_connect keyword: $key" ;;
                esac
            fi
            # Rotate: the checked argument goes to the end, keeping the order.
            set -- "$@" "$1"
            shift
            i=$((i + 1))
        done
        exec nmcli device wifi connect "$ssid" "$@"
        ;;
    up | down | delete)
        need_args $# 1
        select_connection "$1"
        exec nmcli connection "$ACTION" "$SEL_KIND" "$SEL_VALUE"
        ;;
    *)
        die "unknown action: $ACTION"
        ;;
esac
