#!/usr/bin/env bash
# Kestrom's main job on this machine: the stand-in cloud runs with a demo account, the
# node signs in, links to its relay and shares a folder, and the folder can be browsed
# in a web browser through the cloud's gateway. Everything stays on loopback and inside
# one demo folder; Ctrl-C stops it all.
#
#   scripts/demo.sh [FOLDER]          share FOLDER (default: a sample folder it makes)
#   scripts/demo.sh --check [FOLDER]  the same, then list the share through the gateway
#                                     as a browser would, and exit 0 (seen) or 1
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTROM_BUILD_DIR:-build}
rest_port=${KESTROM_DEMO_REST_PORT:-18443}
link_port=${KESTROM_DEMO_LINK_PORT:-19000}
account_user=demo
account_password=demo

usage() {
    echo "usage: scripts/demo.sh [--check] [FOLDER]" >&2
    exit 2
}
check=""
folder=""
while [ $# -gt 0 ]; do
    case "$1" in
    --check) check=1 ;;
    -h | --help) usage ;;
    -*) echo "[demo]  unknown option: $1" >&2; usage ;;
    *)
        [ -z "$folder" ] || usage
        folder=$1
        ;;
    esac
    shift
done
if [ -n "$folder" ]; then
    [ -d "$folder" ] || { echo "[demo]  cannot share $folder: not a folder" >&2; exit 1; }
    folder=$(cd "$folder" && pwd -P)
fi

# Something else on a port would take the node's sign-in: stop before starting anything.
for probe in "REST:$rest_port:KESTROM_DEMO_REST_PORT" "relay:$link_port:KESTROM_DEMO_LINK_PORT"; do
    IFS=: read -r part port variable <<<"$probe"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "[demo]  cannot start: port $port on 127.0.0.1 (the stand-in cloud's $part port) is in use;" \
            "stop what listens there or set $variable to a free port" >&2
        exit 1
    fi
done

# KESTROM_DEMO_SKIP_BUILD=1 runs what is built already.
if [ -z "${KESTROM_DEMO_SKIP_BUILD:-}" ]; then
    scripts/install-deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j2 --target kestrom kestrom-devcloud kestrom-demo-samples >/dev/null
fi
kestrom="$build/app/kestrom"
for program in "$kestrom" "$build/devcloud/kestrom-devcloud" "$build/packaging/kestrom-demo-samples"; do
    [ -x "$program" ] || { echo "[demo]  $program is not built; run without KESTROM_DEMO_SKIP_BUILD" >&2; exit 1; }
done

made_demo=""
if [ -n "${KESTROM_DEMO_DIR:-}" ]; then
    demo=$KESTROM_DEMO_DIR
else
    demo=$(mktemp -d /tmp/kestrom-demo.XXXXXX)
    made_demo=1
fi
mkdir -p "$demo/home" "$demo/runtime"
chmod 700 "$demo/runtime"

# The node reads its configuration from here and keeps its profile, link database and
# log under the demo home, never the real one. The stand-in cloud's CA is private: the
# configuration names it so that the node trusts its REST service (the relay is then
# checked against the CA the node receives while it signs in).
ca="$demo/devcloud/ca/ca.crt"
cat >"$demo/kestrom.conf" <<CONF
[Network]
host=localhost
port=$link_port
restPort=$rest_port
caFile=$ca
[logging]
minLevel=0
CONF
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" XDG_DATA_HOME="$demo/home/.local/share"
export XDG_RUNTIME_DIR="$demo/runtime" KESTROM_RUNTIME_DIR="$demo/runtime" KESTROM_CONFIG="$demo/kestrom.conf"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
node_log="$demo/home/.local/share/Norvane/Kestrom/log/kestrom.log"
if [ -z "$folder" ]; then
    folder="$demo/Samples"
    "$build/packaging/kestrom-demo-samples" "$folder"
fi

# Started in the background, the parts ignore the terminal's Ctrl-C: this script takes
# it and stops them in order, the node first.
cloud=""
service=""
stop_all() {
    trap - EXIT INT TERM
    if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
        echo "[demo]  stopping the node"
        "$kestrom" -q >/dev/null 2>&1 || true
        for _ in $(seq 1 100); do
            kill -0 "$service" 2>/dev/null || break
            sleep 0.2
        done
        kill "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
    fi
    if [ -n "$cloud" ] && kill -0 "$cloud" 2>/dev/null; then
        echo "[demo]  stopping the stand-in cloud"
        kill "$cloud" 2>/dev/null || true
        wait "$cloud" 2>/dev/null || true
    fi
}
trap 'stop_all' EXIT

# Says what failed, shows the last lines of the logs of the parts involved, and stops.
fail() {
    echo "[demo]  $1" >&2
    shift
    for log in "$@"; do
        [ -s "$log" ] || continue
        echo "[demo]  last lines of $log:" >&2
        tail -n 15 "$log" | sed 's/^/    /' >&2
    done
    stop_all
    echo "[demo]  everything is in $demo" >&2
    exit 1
}
wait_for() {
    for _ in $(seq 1 150); do
        kill -0 "$service" 2>/dev/null || fail "the node stopped" "$demo/service.out" "$node_log"
        # Asked before the service listens, a control instance would become a service itself.
        [ -n "$(find "$demo/runtime" -type s -print -quit)" ] && "$kestrom" -i 2>/dev/null | grep -q "$1" && return 0
        sleep 0.2
    done
    fail "the node did not reach '$1'" "$demo/service.out" "$node_log"
}

# The cloud would take a Ctrl-C itself: in a session of its own it waits for its turn.
setsid "$build/devcloud/kestrom-devcloud" --data-dir "$demo/devcloud" --rest-port "$rest_port" \
    --link-port "$link_port" --max-connections 2 --account "$account_user:$account_password" --list-shares \
    2>"$demo/devcloud.log" > >(sed -u 's/^/[cloud] /') &
cloud=$!

# The cloud makes its CA on first start; start the node and sign in once it listens.
for port in "$rest_port" "$link_port"; do
    for _ in $(seq 1 300); do
        kill -0 "$cloud" 2>/dev/null || fail "the stand-in cloud stopped" "$demo/devcloud.log"
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.2
    done
done
"$kestrom" -t >"$demo/service.out" 2>&1 &
service=$!
wait_for "User:"
echo "[demo]  signing in as $account_user"
printf '%s\n%s\n' "$account_user" "$account_password" | "$kestrom" -l >"$demo/login.out" 2>&1 ||
    fail "signing in failed" "$demo/login.out" "$demo/devcloud.log" "$demo/service.out" "$node_log"
wait_for "Online"
"$kestrom" -i 2>/dev/null | sed 's/^/[node]  /'

echo "[demo]  sharing $folder"
"$kestrom" -a "$folder" >"$demo/share.out" 2>&1 || fail "sharing failed" "$demo/share.out" "$node_log"
# The share's name as the node gave it (the whole folder name).
share=""
while IFS= read -r line; do
    case "$line" in
    "Share \""*"\": $folder")
        share=${line#Share \"}
        share=${share%\": "$folder"}
        ;;
    esac
done < <("$kestrom" -i 2>/dev/null)
[ -n "$share" ] || fail "the node does not list the share of $folder" "$demo/share.out" "$node_log"

address="https://localhost:$rest_port/"

# Everything a browser does to show the share: sign in, ask for the session (which names
# the device), list the share, download a file of it.
check_gateway() {
    local jar="$demo/check/cookies" body host listing
    mkdir -p "$demo/check"
    rm -f "$jar"
    body=$(curl -sS --cacert "$ca" -c "$jar" -X POST --data-urlencode "user=$account_user" \
        --data-urlencode "password=$account_password" "${address}api/signin") ||
        { echo "sign-in through the gateway failed: $body"; return 1; }
    case "$body" in *'"csrf"'*) ;; *) echo "sign-in through the gateway was refused: $body"; return 1 ;; esac
    body=$(curl -sS --cacert "$ca" -b "$jar" "${address}api/session") || { echo "no session: $body"; return 1; }
    # This machine's node is the account's one device that is online.
    host=$(printf '%s' "$body" | grep -o '"host":"[^"]*","name":"[^"]*","online":true' | head -n 1 |
        sed 's/^"host":"\([^"]*\)".*$/\1/')
    [ -n "$host" ] || { echo "the gateway shows no device online: $body"; return 1; }
    listing="$demo/check/listing.json"
    curl -sS --cacert "$ca" -b "$jar" -o "$listing" -w '%{http_code}' -G \
        --data-urlencode "path=/$host/$share" "${address}api/list" >"$demo/check/status" ||
        { echo "listing through the gateway failed"; return 1; }
    [ "$(cat "$demo/check/status")" = 200 ] ||
        { echo "listing /$host/$share answered $(cat "$demo/check/status"): $(head -c 300 "$listing")"; return 1; }
    # Every visible entry of the folder must be in the listing (JSON escapes only quotes,
    # backslashes and control characters, which the names below do not hold).
    local name missing=""
    while IFS= read -r -d '' name; do
        name=${name##*/}
        case "$name" in *'"'* | *'\'*) continue ;; esac
        grep -qF "\"name\":\"$name\"" "$listing" || missing="$missing \"$name\""
    done < <(find "$folder" -mindepth 1 -maxdepth 1 ! -name '.*' -print0)
    [ -z "$missing" ] || { echo "the listing of /$host/$share lacks$missing: $(head -c 300 "$listing")"; return 1; }
    # And one of its files, byte for byte.
    local file
    file=$(find "$folder" -mindepth 1 -maxdepth 1 -type f ! -name '.*' -size -16M -print -quit)
    if [ -n "$file" ]; then
        curl -sS --fail --cacert "$ca" -b "$jar" -o "$demo/check/download" -G \
            --data-urlencode "path=/$host/$share/${file##*/}" "${address}api/file" ||
            { echo "downloading ${file##*/} through the gateway failed"; return 1; }
        cmp -s "$file" "$demo/check/download" ||
            { echo "${file##*/} came through the gateway changed"; return 1; }
    fi
    echo "/$host/$share"
}

# The share reaches the cloud over the data links a moment after the node accepted it.
seen=""
for _ in $(seq 1 60); do
    kill -0 "$service" 2>/dev/null || fail "the node stopped" "$demo/service.out" "$node_log"
    kill -0 "$cloud" 2>/dev/null || fail "the stand-in cloud stopped" "$demo/devcloud.log"
    if result=$(check_gateway); then
        seen=$result
        break
    fi
    sleep 0.5
done
[ -n "$seen" ] || fail "the gateway does not show the share: $result" "$demo/devcloud.log" "$node_log"
echo "[demo]  the gateway lists $seen, as a browser sees it"

if [ -n "$check" ]; then
    stop_all
    [ -z "$made_demo" ] || rm -rf "$demo"
    echo "[demo]  check passed"
    exit 0
fi

cat <<TEXT

  Kestrom is sharing $folder.
  Open $address in a browser and sign in as "$account_user", password "$account_password".

  The address is served by the stand-in cloud with a certificate from its own demo CA,
  so the browser warns that the connection is not private: go on for this address, or
  import $ca as a certificate authority
  (Chromium: Settings > Privacy and security > Security > Manage certificates > Authorities;
   Firefox: Settings > Privacy & Security > View Certificates > Authorities) and reload.

  Everything is kept in $demo.
  Press Ctrl-C to stop.

TEXT
stopping=""
trap 'stopping=1' INT TERM
while [ -z "$stopping" ]; do
    kill -0 "$service" 2>/dev/null || fail "the node stopped" "$demo/service.out" "$node_log"
    kill -0 "$cloud" 2>/dev/null || fail "the stand-in cloud stopped" "$demo/devcloud.log"
    sleep 1 &
    wait $! 2>/dev/null || true
done
echo
stop_all
echo "[demo]  stopped; everything is in $demo (log: home/.local/share/Norvane/Kestrom/log/kestrom.log)"
