#!/usr/bin/env bash
# Runs Kestrom's main job on this machine: the node signs in to the stand-in cloud,
# links to its relay and serves a folder, which the cloud lists as a remote user
# would see it. Everything stays on loopback and inside one demo folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTROM_BUILD_DIR:-build}
rest_port=${KESTROM_DEMO_REST_PORT:-18443}
link_port=${KESTROM_DEMO_LINK_PORT:-19000}

# Something else on a port would take the node's sign-in: stop before starting anything.
for check in "REST:$rest_port:KESTROM_DEMO_REST_PORT" "relay:$link_port:KESTROM_DEMO_LINK_PORT"; do
    IFS=: read -r part port variable <<<"$check"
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
    cmake --build "$build" -j2 --target kestrom kestrom-devcloud >/dev/null
fi

demo=${KESTROM_DEMO_DIR:-$(mktemp -d /tmp/kestrom-demo.XXXXXX)}
mkdir -p "$demo/home" "$demo/runtime" "$demo/Documents"
chmod 700 "$demo/runtime"

# The node reads its configuration from here and keeps its profile, link database and
# log under the demo home, never the real one. The stand-in cloud's CA is private: the
# configuration names it so that the node trusts its REST service (the relay is then
# checked against the CA the node receives while it signs in).
cat > "$demo/kestrom.conf" <<CONF
[Network]
host=localhost
port=$link_port
restPort=$rest_port
caFile=$demo/devcloud/ca/ca.crt
[logging]
minLevel=0
CONF
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" XDG_DATA_HOME="$demo/home/.local/share"
export XDG_RUNTIME_DIR="$demo/runtime" KESTROM_RUNTIME_DIR="$demo/runtime" KESTROM_CONFIG="$demo/kestrom.conf"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
kestrom="$build/app/kestrom"

"$build/devcloud/kestrom-devcloud" --data-dir "$demo/devcloud" --rest-port "$rest_port" \
    --link-port "$link_port" --max-connections 2 --account demo:demo --list-shares 2>"$demo/devcloud.log" \
    > >(sed -u 's/^/[cloud] /') &
cloud=$!
trap 'kill $cloud 2>/dev/null || true' EXIT

node_log="$demo/home/.local/share/Norvane/Kestrom/log/kestrom.log"
# Says what failed, shows the last lines of the logs of the parts involved, and stops.
fail() {
    echo "[demo]  $1" >&2
    shift
    for log in "$@"; do
        [ -s "$log" ] || continue
        echo "[demo]  last lines of $log:" >&2
        tail -n 15 "$log" | sed 's/^/    /' >&2
    done
    exit 1
}
status() { "$kestrom" -i 2>/dev/null | sed -n 's/^/[node]  /p'; }
wait_for() {
    for _ in $(seq 1 150); do
        kill -0 $service 2>/dev/null || fail "the node stopped" "$demo/service.out" "$node_log"
        "$kestrom" -i 2>/dev/null | grep -q "$1" && return 0
        sleep 0.2
    done
    fail "the node did not reach '$1'" "$demo/service.out" "$node_log"
}

# The cloud makes its CA on first start; start the node and sign in once it listens.
for port in "$rest_port" "$link_port"; do
    for _ in $(seq 1 300); do
        kill -0 $cloud 2>/dev/null || fail "the stand-in cloud stopped" "$demo/devcloud.log"
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.2
    done
done
"$kestrom" -t >"$demo/service.out" 2>&1 &
service=$!
trap 'kill $cloud $service 2>/dev/null || true' EXIT
wait_for "User:"
echo "[demo]  signing in as demo"
printf 'demo\ndemo\n' | "$kestrom" -l >"$demo/login.out" 2>&1 ||
    fail "signing in failed" "$demo/login.out" "$demo/devcloud.log" "$demo/service.out" "$node_log"
wait_for "Online"
status

echo "Kestrom shares this folder." > "$demo/Documents/hello.txt"
head -c 200000 /dev/urandom > "$demo/Documents/data.bin"
echo "[demo]  sharing $demo/Documents"
"$kestrom" -a "$demo/Documents" >"$demo/share.out" 2>&1 || fail "sharing failed" "$demo/share.out" "$node_log"
sleep 3
echo "[demo]  adding a file to the share"
echo "added while linked" > "$demo/Documents/later.txt"
sleep 3

echo "[demo]  stopping the node"
"$kestrom" -q >/dev/null 2>&1
wait $service || true
kill $cloud 2>/dev/null && wait $cloud 2>/dev/null || true
echo "[demo]  done; everything is in $demo (log: home/.local/share/Norvane/Kestrom/log/kestrom.log)"
