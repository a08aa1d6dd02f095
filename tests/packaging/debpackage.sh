#!/usr/bin/env bash
# The install rules and the Debian package, as a user and dpkg meet them:
#   1. `cmake --install` into a scratch prefix puts every file where the program and the
#      desktop look for it, and a second install keeps an edited configuration;
#   2. cpack builds the .deb, whose files, control fields, conffiles and desktop entries
#      are checked;
#   3. as root, the package is installed with apt-get, the installed program runs and
#      finds /etc/kestrom.conf, and the package is purged again.
# usage: debpackage.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrom-deb.XXXXXX")
installed=""
cleanup() {
    if [ -n "$installed" ]; then
        dpkg --purge kestrom >/dev/null 2>&1 || echo "could not purge the test's kestrom package" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "PASS: $*"; }
expect_file() {
    if [ -f "$1" ]; then pass "${1#"$work"/} is there"; else fail "${1#"$work"/} is missing"; fi
}

version=$(grep -o 'CPACK_PACKAGE_VERSION "[^"]*"' "$build/CPackConfig.cmake" | head -n 1 | cut -d'"' -f2)
[ -n "$version" ] || { echo "FAIL: no package version in $build/CPackConfig.cmake" >&2; exit 1; }

# 1. cmake --install
cmake --install "$build" --prefix "$work/local" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL: cmake --install failed" >&2; exit 1; }
for file in bin/kestrom etc/kestrom.conf share/applications/kestrom.desktop share/applications/kestrom-url.desktop \
    share/icons/hicolor/64x64/apps/kestrom.png share/doc/kestrom/copyright; do
    expect_file "$work/local/$file"
done
[ ! -e "$work/local/bin/kestrom-devcloud" ] || fail "the stand-in cloud is installed"
# The program finds the configuration by its own folder: ../etc beside bin.
"$work/local/bin/kestrom" --version >/dev/null 2>&1 || fail "the installed program does not run"
printf '[Network]\nhost=cloud.example\n' >"$work/local/etc/kestrom.conf"
cmake --install "$build" --prefix "$work/local" >"$work/install2.log" 2>&1 || fail "a second cmake --install failed"
if grep -q 'host=cloud.example' "$work/local/etc/kestrom.conf"; then
    pass "a second install keeps the edited configuration"
else
    fail "a second install replaced the edited configuration"
fi
# Installed for the system (prefix /usr), the configuration goes to /etc.
DESTDIR="$work/staged" cmake --install "$build" --prefix /usr >"$work/install3.log" 2>&1 ||
    fail "cmake --install --prefix /usr failed"
expect_file "$work/staged/etc/kestrom.conf"
[ ! -e "$work/staged/usr/etc" ] || fail "an install for the system made /usr/etc"

# 2. The package
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack failed" >&2; exit 1; }
deb=$(find "$work/cpack" -maxdepth 1 -name 'kestrom_*.deb' -print -quit)
[ -n "$deb" ] || { cat "$work/cpack.log" >&2; echo "FAIL: cpack made no kestrom_*.deb" >&2; exit 1; }
pass "built ${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrom ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# The libraries the program links (found by dpkg-shlibdeps) and the SQL driver it loads.
for package in libqt5core5a libqt5gui5 libqt5widgets5 libqt5network5 libqt5sql5 libqt5sql5-sqlite libssl3 \
    libtag1v5 libc6; do
    case ", $depends," in
    *", $package "* | *", $package,"*) ;;
    *) fail "Depends lacks $package: $depends" ;;
    esac
done
pass "control fields: $(field Package) $(field Version) $(field Architecture); Depends: $depends"

dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/contents"
sort >"$work/expected" <<FILES
/etc/kestrom.conf
/usr/bin/kestrom
/usr/share/applications/kestrom-url.desktop
/usr/share/applications/kestrom.desktop
/usr/share/doc/kestrom/copyright
/usr/share/icons/hicolor/64x64/apps/kestrom.png
FILES
if diff -u "$work/expected" "$work/contents" >"$work/contents.diff"; then
    pass "the package holds exactly the program, its configuration, desktop entries, icon and licence"
else
    fail "the package's files differ from the expected ones:"
    cat "$work/contents.diff" >&2
fi
dpkg-deb -I "$deb" conffiles >"$work/conffiles" 2>/dev/null || true
grep -qx '/etc/kestrom.conf' "$work/conffiles" || fail "/etc/kestrom.conf is not a conffile"

dpkg-deb -x "$deb" "$work/root"
url_entry="$work/root/usr/share/applications/kestrom-url.desktop"
main_entry="$work/root/usr/share/applications/kestrom.desktop"
grep -qx 'MimeType=x-scheme-handler/kst;' "$url_entry" || fail "the URL entry does not name the kst scheme"
grep -qx 'Exec=kestrom -u %u' "$url_entry" || fail "the URL entry does not pass the URL to kestrom -u"
grep -qx 'Exec=kestrom' "$main_entry" || fail "the menu entry does not start kestrom"
grep -qx 'Icon=kestrom' "$main_entry" || fail "the menu entry names another icon"
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$main_entry" "$url_entry" || fail "desktop-file-validate finds faults"
fi
cmp -s "$work/root/etc/kestrom.conf" "$(dirname "$0")/../../packaging/kestrom.conf" ||
    fail "the packaged configuration is not the shipped default"
readelf -S "$work/root/usr/bin/kestrom" | grep -q '\.debug_info' && fail "the packaged program is not stripped"
[ $failures -eq 0 ] && pass "the desktop entries name the program, the kst scheme and the icon"

# 3. Installed on this machine
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root; not installed"
elif dpkg-query -W -f='${Status}' kestrom 2>/dev/null | grep -q 'ok installed'; then
    echo "SKIP: a kestrom package is installed already; it is left alone"
else
    installed=1
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
        "$deb" >"$work/apt.log" 2>&1; then
        cat "$work/apt.log" >&2
        fail "apt-get install of the package failed"
    else
        pass "apt-get installed the package and its dependencies"
        said=$(/usr/bin/kestrom --version 2>"$work/version.err") || fail "kestrom --version failed: $said"
        if [ "$said" = "Kestrom $version" ]; then
            pass "kestrom --version: $said"
        else
            fail "kestrom --version says '$said', not 'Kestrom $version'"
            cat "$work/version.err" >&2
        fi

        # The installed service, in a home and socket folder of its own: it starts, reads
        # /etc/kestrom.conf, answers a control instance and stops when asked.
        mkdir -p "$work/home" "$work/runtime"
        chmod 700 "$work/runtime"
        run() {
            env -u KESTROM_CONFIG HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
                XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/runtime" \
                KESTROM_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen /usr/bin/kestrom "$@"
        }
        run -t >"$work/service.out" 2>&1 &
        service=$!
        up=""
        # Asked before the service listens, a control instance would become a service itself.
        for _ in $(seq 1 150); do
            kill -0 $service 2>/dev/null || break
            if [ -n "$(find "$work/runtime" -type s -print -quit)" ] && run -i >/dev/null 2>&1; then
                up=1
                break
            fi
            sleep 0.2
        done
        if [ -z "$up" ]; then
            fail "the installed service did not answer"
            cat "$work/service.out" >&2
        else
            pass "the installed service answers a control instance"
        fi
        run -q >/dev/null 2>&1 || true
        for _ in $(seq 1 100); do kill -0 $service 2>/dev/null || break; sleep 0.2; done
        if kill -0 $service 2>/dev/null; then
            fail "the installed service did not stop when asked"
            kill $service
        fi
        wait $service 2>/dev/null || true
        if grep -q 'not found, default settings will be used' "$work/service.out" ||
            ! grep -q '^System config: /etc/kestrom.conf$' "$work/service.out"; then
            fail "the installed service does not read /etc/kestrom.conf:"
            grep -i 'config' "$work/service.out" >&2
        else
            pass "the installed service reads /etc/kestrom.conf"
        fi

        dpkg --purge kestrom >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
        installed=""
        for path in /usr/bin/kestrom /etc/kestrom.conf /usr/share/applications/kestrom-url.desktop; do
            [ ! -e "$path" ] || fail "$path is left after purging"
        done
        pass "the package was removed again"
    fi
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed"
