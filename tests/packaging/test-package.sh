#!/usr/bin/env bash
# Builds the Debian package of Quillon in ./build-pkg and checks what a person
# who installs it gets: the files and control fields, the manual page, the
# desktop entry, the systemd unit, and the command that unit runs, run the way
# systemd would run it (its user, groups, working directory and signals), from
# a temporary folder that stands in for /var/lib/quillon.
#
#   bash tests/packaging/test-package.sh
#
# Needs cmake, g++ and Qt 6 (scripts/install-deps.sh), dpkg-dev, file, man-db
# and groff-base. Uses, when present: systemd-analyze (package systemd),
# desktop-file-validate (desktop-file-utils), xmllint (libxml2-utils), socat,
# setpriv (util-linux, as root) and strace. Where one is missing, its checks
# are reported as skipped.
#
# With systemd as PID 1, root and QUILLON_PKG_LIVE=1 it also starts a copy of
# the unit under systemd itself (quillon-pkgtest@.service, removed afterwards).
# Commands given to bash -c are quoted on purpose; functions run from traps.
# shellcheck disable=SC2016,SC2317
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD="$ROOT/build-pkg"
JOBS=$(($(nproc) < 2 ? $(nproc) : 2))

passed=0 failed=0 skipped=0
ok() { echo "ok   - $*"; passed=$((passed + 1)); }
fail() { echo "FAIL - $*"; failed=$((failed + 1)); }
skip() { echo "skip - $*"; skipped=$((skipped + 1)); }
# check DESCRIPTION COMMAND...: ok when COMMAND succeeds.
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
    echo "packaging: $passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ]
    exit
}
die() {
    fail "$*"
    finish
}

WORK=$(mktemp -d /tmp/quillon-pkg.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    [ -n "${LIVE_CLEANUP:-}" ] && live_cleanup
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---------------------------------------------------------------- the build
echo "# building the package in $BUILD (-j$JOBS)"
timeout 300 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF \
    >"$WORK/configure.log" 2>&1 || { tail -30 "$WORK/configure.log"; die "cmake configures build-pkg"; }
timeout 1500 cmake --build "$BUILD" -j"$JOBS" >"$WORK/build.log" 2>&1 ||
    { tail -30 "$WORK/build.log"; die "the Release build of quillon compiles"; }
rm -f "$BUILD"/quillon_*.deb
timeout 300 cmake --build "$BUILD" --target package >"$WORK/cpack.log" 2>&1 ||
    { tail -30 "$WORK/cpack.log"; die "cpack makes the package"; }

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ARCH=$(dpkg --print-architecture)
DEB="$BUILD/quillon_${VERSION}_${ARCH}.deb"
[ -f "$DEB" ] || { ls "$BUILD"/*.deb 2>/dev/null; die "the package is named quillon_${VERSION}_${ARCH}.deb"; }
ok "the package is $(basename "$DEB")"

# ---------------------------------------------------------------- contents
dpkg-deb -c "$DEB" >"$WORK/contents.txt" || die "dpkg-deb -c reads the package"
awk '{print $6}' "$WORK/contents.txt" | sed 's|^\./|/|; s|/$||' >"$WORK/paths.txt"
has_path() { grep -qxF "$1" "$WORK/paths.txt"; }

UNIT_PATH=
for p in /usr/lib/systemd/system/quillon@.service /lib/systemd/system/quillon@.service; do
    has_path "$p" && UNIT_PATH=$p
done
missing=()
for p in /usr/bin/quillon /usr/lib/quillon/quillon-window.so /usr/share/applications/quillon.desktop \
    /usr/share/icons/hicolor/scalable/apps/quillon.svg /usr/share/man/man1/quillon.1.gz; do
    has_path "$p" || missing+=("$p")
done
[ -n "$UNIT_PATH" ] || missing+=("lib/systemd/system/quillon@.service")
check "the package holds the program, its window, desktop entry, icon, manual page and unit${missing[*]:+ (missing: ${missing[*]})}" \
    test ${#missing[@]} -eq 0
check "every file is owned by root and lies under /usr or /lib, none under /usr/local" \
    awk '$2 != "root/root" || ($6 != "./" && $6 !~ /^\.\/(usr|lib)\//) || $6 ~ /^\.\/usr\/local\// { bad = 1 }
         END { exit bad }' "$WORK/contents.txt"

# ---------------------------------------------------------------- control fields
field() { dpkg-deb -f "$DEB" "$1"; }
echo "# Depends: $(field Depends)"
echo "# Recommends: $(field Recommends)"
check "control: package quillon, version $VERSION, architecture $ARCH, section comm" \
    test "$(field Package)|$(field Version)|$(field Architecture)|$(field Section)" = "quillon|$VERSION|$ARCH|comm"
# dpkg-shlibdeps turns the linked libraries into Depends; without it they stay empty.
check "Depends names the C library and Qt Widgets (dpkg-shlibdeps ran)" \
    bash -c '[[ $1 == *libc6* && $1 == *libqt6widgets6* ]]' _ "$(field Depends)"
check "Depends names Qt's translations (the window's Qt texts in Japanese)" \
    bash -c '[[ $1 == *qt6-translations-l10n* ]]' _ "$(field Depends)"
check "Recommends names the IPA Gothic and Mincho fonts" \
    bash -c '[[ $1 == *fonts-ipafont-gothic* && $1 == *fonts-ipafont-mincho* ]]' _ "$(field Recommends),$(field Depends)"
check "Maintainer is a name with a mail address" \
    bash -c '[[ $1 =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]]' _ "$(field Maintainer)"
check "Description has a summary line and a longer text" \
    bash -c '[ "$(printf "%s\n" "$1" | wc -l)" -ge 2 ] && [ -n "$(printf "%s\n" "$1" | head -1)" ]' _ "$(field Description)"

# ---------------------------------------------------------------- the first command's packages
# scripts/setup-and-run.sh installs what building and running need, and no
# test tool: the test command (scripts/run-tests.sh, .ci/run) installs those.
HEADLESS_LIST=$(bash "$ROOT/scripts/install-deps.sh" --list)
RUN_LIST=$(bash "$ROOT/scripts/install-deps.sh" --list --window)
ALL_LIST=$(bash "$ROOT/scripts/install-deps.sh" --list --tests)
echo "# the first command installs: $(echo $RUN_LIST) (without a window: $(echo $HEADLESS_LIST))"
# in_list LIST NAME: NAME is one of the lines of LIST.
in_list() { grep -qxF -- "$2" <<<"$1"; }
missing=()
for p in g++ make cmake libasio-dev qt6-base-dev; do in_list "$RUN_LIST" "$p" || missing+=("$p"); done
check "the first command installs a compiler, make, CMake, Asio and Qt${missing[*]:+ (missing: ${missing[*]})}" \
    test ${#missing[@]} -eq 0
qt=$(grep -E '^(qt6|libqt6|fonts-)' <<<"$HEADLESS_LIST" || true)
check "the first command without a window installs nothing of Qt${qt:+ (it does: $(echo $qt))}" test -z "$qt"
# What the package names in Depends and Recommends (not the libraries that
# dpkg-shlibdeps adds, which Qt's -dev package brings) is what a relay built
# by the first command needs too.
missing=()
for p in $(printf '%s,%s' "$(field Depends)" "$(field Recommends)" | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' | grep -v '^lib' | sort -u); do
    in_list "$RUN_LIST" "$p" || missing+=("$p")
done
check "the first command installs what the package depends on and recommends by name${missing[*]:+ (missing: ${missing[*]})}" \
    test ${#missing[@]} -eq 0
extra=()
for p in libgtest-dev libbenchmark-dev clang ninja-build xvfb openbox tint2 strace ser2net gensio-bin; do
    in_list "$RUN_LIST" "$p" && extra+=("$p")
    in_list "$ALL_LIST" "$p" || missing+=("$p")
done
check "the test tools are left to the test command${extra[*]:+ (in the first command: ${extra[*]})}${missing[*]:+ (in neither: ${missing[*]})}" \
    test ${#extra[@]} -eq 0 -a ${#missing[@]} -eq 0
check "the first command installs without --tests; scripts/run-tests.sh and .ci/run with it" \
    bash -c 'grep -qF "bash scripts/install-deps.sh" "$1/scripts/setup-and-run.sh" &&
             grep -qxF "bash scripts/install-deps.sh --tests" "$1/scripts/run-tests.sh" &&
             grep -qxF "bash scripts/install-deps.sh --tests" "$1/.ci/run"' _ "$ROOT"
if [ -n "$(apt-cache policy 2>/dev/null | sed -n 2p)" ]; then
    unknown=()
    for p in $ALL_LIST; do apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || unknown+=("$p"); done
    check "every package the scripts install is one apt knows${unknown[*]:+ (not: ${unknown[*]})}" test ${#unknown[@]} -eq 0
else
    skip "apt has no package lists here: the names of the scripts' packages are not looked up"
fi

# ---------------------------------------------------------------- the program
PKG="$WORK/root"
dpkg-deb -x "$DEB" "$PKG" || die "dpkg-deb -x unpacks the package"
find "$PKG" -type d -exec chmod 755 {} +
BIN="$PKG/usr/bin/quillon"
check "the program is an ELF executable: $(file -b "$BIN" | cut -d, -f1-2)" \
    bash -c 'file -b "$1" | grep -q "^ELF .*executable"' _ "$BIN"
check "the packaged program runs and says its version is $VERSION" \
    test "$(timeout 20 env -u DISPLAY -u WAYLAND_DISPLAY "$BIN" --version 2>&1)" = "quillon $VERSION"
# The window comes from ../lib/quillon beside the program: a picture of it needs no display.
check "the packaged program finds its window: --snapshot writes a PNG picture" \
    bash -c 'cd "$2" && timeout 60 env -u DISPLAY -u WAYLAND_DISPLAY "$1" --snapshot "$2/window.png" snap >/dev/null 2>&1 &&
             file -b "$2/window.png" | grep -q "^PNG image"' _ "$BIN" "$WORK"
check "a relay without a window loads nothing of Qt: the program links no Qt library" \
    bash -c '! objdump -p "$1" | grep -E "NEEDED.*Qt6"' _ "$BIN"

# ---------------------------------------------------------------- licence
COPYRIGHT="$PKG/usr/share/doc/quillon/copyright"
check "the package holds /usr/share/doc/quillon/copyright, mode 644" \
    bash -c 'grep -qE "^-rw-r--r-- .* \./usr/share/doc/quillon/copyright$" "$1"' _ "$WORK/contents.txt"
check "the copyright file is machine-readable: Expat (MIT) for every file, by the Quillon developers" \
    bash -c 'head -1 "$1" | grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" &&
             grep -qxF "Files: *" "$1" && grep -qxF "Copyright: 2026 Quillon developers" "$1" &&
             [ "$(grep -cxF "License: Expat" "$1")" -eq 2 ]' _ "$COPYRIGHT"
# The licence text (the file's only continued lines) is LICENSE's, line for line.
check "the copyright file's licence text is the one in LICENSE" \
    bash -c 'diff <(grep "^ " "$1" | sed "s/^ //; s/^\.$//") <(sed -n "/^Permission/,\$p" "$2")' _ "$COPYRIGHT" "$ROOT/LICENSE"

# ---------------------------------------------------------------- manual page
MAN="$PKG/usr/share/man/man1/quillon.1.gz"
check "the manual page is gzip data without a name or time stamp (gzip -n)" \
    bash -c 'gzip -t "$1" && [ "$(od -An -tu1 -j3 -N5 "$1" | tr -s " ")" = " 0 0 0 0 0" ]' _ "$MAN"
for loc in C.UTF-8 C; do
    LC_ALL=$loc MANWIDTH=80 timeout 60 man --warnings -l "$MAN" >"$WORK/man-$loc.txt" 2>"$WORK/man-$loc.err"
    rc=$?
    if [ $rc -eq 0 ] && [ ! -s "$WORK/man-$loc.err" ]; then
        ok "man --warnings renders the page without a warning in the $loc locale"
    else
        head -20 "$WORK/man-$loc.err"
        fail "man --warnings renders the page without a warning in the $loc locale (status $rc)"
    fi
done
MANTXT="$WORK/man-C.UTF-8.txt"
missing=()
for s in NAME SYNOPSIS DESCRIPTION OPTIONS FILES SIGNALS "EXIT STATUS" EXAMPLES; do
    grep -q "^$s\$" "$MANTXT" || missing+=("$s")
done
check "the rendered page has every section${missing[*]:+ (missing: ${missing[*]})}" test ${#missing[@]} -eq 0
check "the page's footer names version $VERSION" bash -c 'tail -1 "$1" | grep -qF "Quillon $2 "' _ "$MANTXT" "$VERSION"
# Every option that --help shows is explained in the page.
missing=()
for o in $(timeout 20 env -u DISPLAY -u WAYLAND_DISPLAY "$BIN" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qE -- "^ *(-[a-z], )?$o\b" "$MANTXT" || missing+=("$o")
done
check "every option of --help has its entry in the page${missing[*]:+ (missing: ${missing[*]})}" test ${#missing[@]} -eq 0

# ---------------------------------------------------------------- desktop entry and icon
DESKTOP="$PKG/usr/share/applications/quillon.desktop"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$DESKTOP" >"$WORK/desktop.txt" 2>&1
    rc=$?
    cat "$WORK/desktop.txt"
    check "desktop-file-validate finds no error in quillon.desktop" test $rc -eq 0
else
    skip "desktop-file-validate is not installed (desktop-file-utils)"
fi
EXEC=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$DESKTOP" | head -1)
ICON=$(sed -n 's/^Icon=//p' "$DESKTOP" | head -1)
check "the desktop entry starts /usr/bin/$EXEC and shows icon '$ICON', both in the package" \
    bash -c 'grep -qxF "/usr/bin/$1" "$3" && grep -qxF "/usr/share/icons/hicolor/scalable/apps/$2.svg" "$3"' \
    _ "$EXEC" "$ICON" "$WORK/paths.txt"
if command -v xmllint >/dev/null; then
    check "the icon is well-formed SVG" bash -c 'xmllint --noout "$1" && grep -q "<svg" "$1"' \
        _ "$PKG/usr/share/icons/hicolor/scalable/apps/quillon.svg"
else
    skip "xmllint is not installed (libxml2-utils)"
fi

# ---------------------------------------------------------------- the unit
UNIT="$PKG$UNIT_PATH"
[ -f "$UNIT" ] || die "the unit file can be read"
# unit_value KEY: the last value given to KEY in the unit.
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -1; }
EXEC_START=$(unit_value ExecStart)
EXEC_BIN=${EXEC_START%% *}
STATE_DIR=$(unit_value StateDirectory)
WORK_DIR=$(unit_value WorkingDirectory)
GROUPS_=$(unit_value SupplementaryGroups)
STOP_TIMEOUT=$(unit_value TimeoutStopSec)
STOP_TIMEOUT=${STOP_TIMEOUT:-90}
echo "# ExecStart=$EXEC_START"
check "ExecStart runs the packaged program ($EXEC_BIN)" has_path "$EXEC_BIN"
check "WorkingDirectory is the state directory /var/lib/${STATE_DIR%% *}" \
    test "$WORK_DIR" = "/var/lib/${STATE_DIR%% *}"
check "KillSignal is SIGTERM, the signal that saves the settings" test "$(unit_value KillSignal)" = SIGTERM
check "Type is notify: the relay tells systemd when it is ready and how it is doing" test "$(unit_value Type)" = notify
# Settings that would hide the serial devices or the network from the relay.
blocking=$(grep -E '^(PrivateDevices=(yes|true|on|1)|DeviceAllow=|DevicePolicy=(closed|strict)|ProtectClock=(yes|true|on|1)|PrivateNetwork=(yes|true|on|1)|IPAddressDeny=)' "$UNIT")
families=$(unit_value RestrictAddressFamilies)
if [ -n "$families" ] && ! [[ " $families " == *" AF_INET "* && " $families " == *" AF_UNIX "* ]]; then
    blocking+=" RestrictAddressFamilies=$families"
fi
check "the unit leaves serial devices and the network reachable${blocking:+ (blocked by: $blocking)}" test -z "$blocking"
missing=()
for g in $GROUPS_; do getent group "$g" >/dev/null || missing+=("$g"); done
check "SupplementaryGroups ($GROUPS_) are groups of this system${missing[*]:+ (unknown: ${missing[*]})}" \
    test -n "$GROUPS_" -a ${#missing[@]} -eq 0
# Serial devices that udev gave a group must be reachable through the unit's groups.
unreachable=()
for dev in /dev/ttyS[0-9]* /dev/ttyUSB[0-9]* /dev/ttyACM[0-9]*; do
    [ -c "$dev" ] || continue
    g=$(stat -c %G "$dev")
    [ "$g" = root ] && continue
    [[ " $GROUPS_ " == *" $g "* && $(stat -c %A "$dev") == ????rw* ]] || unreachable+=("$dev:$g")
done
check "serial devices owned by a group are open to the unit's groups${unreachable[*]:+ (not: ${unreachable[*]})}" \
    test ${#unreachable[@]} -eq 0

if command -v systemd-analyze >/dev/null; then
    # verify wants the program and the manual page where the unit says: point
    # it at the unpacked package.
    sed "s|^ExecStart=$EXEC_BIN|ExecStart=$PKG$EXEC_BIN|" "$UNIT" >"$WORK/quillon@.service"
    MANPATH="$PKG/usr/share/man" timeout 60 systemd-analyze verify "$WORK/quillon@.service" >"$WORK/verify.txt" 2>&1
    rc=$?
    cat "$WORK/verify.txt"
    check "systemd-analyze verify accepts the unit without a word" test $rc -eq 0 -a ! -s "$WORK/verify.txt"
    echo "# $(timeout 60 systemd-analyze security --offline=yes "$WORK/quillon@.service" 2>/dev/null | grep -a 'Overall exposure')"
else
    skip "systemd-analyze is not installed (systemd): the unit is not verified"
fi

# ---------------------------------------------------------------- the command the unit runs
# Runs ExecStart from a folder standing in for /var/lib/quillon: as an unused
# user in the range systemd gives dynamic users, with only the unit's groups,
# no new privileges, the unit's umask, the environment systemd gives (no
# DISPLAY, no QT_QPA_PLATFORM) and stdout/stderr captured as the journal would.
INSTANCE=pkgtest
STATE="$WORK/state"
RUNDIR="$WORK/run"
mkdir -p "$STATE" "$RUNDIR"
chmod 700 "$RUNDIR"
[[ $EXEC_START == *%[!i]* ]] && fail "ExecStart uses only the %i specifier: $EXEC_START"
read -r -a CMD <<<"${EXEC_START//%i/$INSTANCE}"
CMD[0]="$PKG${CMD[0]}"
UMASK=$(unit_value UMask)
UMASK=${UMASK:-0022}

AS_SERVICE=()
SVC_UID=$(id -u)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    SVC_UID=61184
    while getent passwd "$SVC_UID" >/dev/null || getent group "$SVC_UID" >/dev/null; do SVC_UID=$((SVC_UID + 1)); done
    gids=()
    for g in $GROUPS_; do gids+=("$(getent group "$g" | cut -d: -f3)"); done
    gidlist=$(IFS=,; echo "${gids[*]}")
    AS_SERVICE=(setpriv --reuid="$SVC_UID" --regid="$SVC_UID")
    if [ -n "$gidlist" ]; then AS_SERVICE+=(--groups="$gidlist"); else AS_SERVICE+=(--clear-groups); fi
    AS_SERVICE+=(--no-new-privs --inh-caps=-all --)
    chown "$SVC_UID:$SVC_UID" "$STATE" "$RUNDIR"
    echo "# running as uid $SVC_UID with groups ${GROUPS_:-none}"
else
    skip "not root or no setpriv: the command runs as $(id -un), not as a service user"
fi
# As the unit runs it: no XDG_RUNTIME_DIR (the relay without a window needs none).
SVC_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/
    USER=quillon LOGNAME=quillon)

# The service manager's notification socket, as systemd gives a Type=notify
# unit: a datagram socket whose messages socat writes to a file.
NOTIFY=
if command -v socat >/dev/null; then
    socat -u UNIX-RECV:"$WORK/notify.sock" OPEN:"$WORK/notify.txt",creat,append 2>"$WORK/socat-notify.err" &
    PIDS+=($!)
    disown $!
    for _ in $(seq 1 50); do [ -S "$WORK/notify.sock" ] && break; sleep 0.1; done
    if [ -S "$WORK/notify.sock" ]; then
        chmod 666 "$WORK/notify.sock"
        NOTIFY="$WORK/notify.sock"
        SVC_ENV+=(NOTIFY_SOCKET="$NOTIFY")
    else
        skip "socat made no notification socket: $(cat "$WORK/socat-notify.err")"
    fi
else
    skip "socat is not installed: the notifications to systemd are not checked"
fi

# A free TCP port on the loopback for the relay to listen on.
TCP_PORT=
for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then TCP_PORT=$p; break; fi
done
[ -n "$TCP_PORT" ] || die "a free TCP port is found on 127.0.0.1"

# The serial port: a pseudo-terminal pair made by socat, the relay's end open
# only to the unit's first group, as udev leaves a real port to dialout.
SERIAL="$WORK/no-such-port"
if command -v socat >/dev/null; then
    socat pty,raw,echo=0,link="$WORK/ttyRelay" pty,raw,echo=0,link="$WORK/ttyDevice" 2>"$WORK/socat.err" &
    PIDS+=($!)
    disown $!
    for _ in $(seq 1 50); do [ -e "$WORK/ttyRelay" ] && [ -e "$WORK/ttyDevice" ] && break; sleep 0.1; done
    if [ -e "$WORK/ttyRelay" ]; then
        SERIAL="$WORK/ttyRelay"
        if [ ${#AS_SERVICE[@]} -gt 0 ] && [ -n "$GROUPS_" ]; then
            tty=$(readlink -f "$SERIAL")
            chown "root:${GROUPS_%% *}" "$tty" && chmod 660 "$tty"
            # The negative case first, so that the positive one means something.
            check "without the unit's groups the service user cannot open the port" \
                bash -c '! setpriv --reuid="$1" --regid="$1" --clear-groups -- sh -c "exec 3<>\"\$0\"" "$2" 2>/dev/null' \
                _ "$SVC_UID" "$tty"
        fi
    else
        skip "socat made no pseudo-terminals: $(cat "$WORK/socat.err")"
    fi
else
    skip "socat is not installed: the relay gets a serial port that does not exist"
fi

# CONECT=0: without a window the relay connects at start all the same.
printf '[COM]\r\nPORT=%s\r\n[TCPIP]\r\nPORT=%s\r\nSRV_CLI=SRV\r\n[START]\r\nCONECT=0\r\n[DATA]\r\nLISTSAVE=1\r\n' \
    "$SERIAL" "$TCP_PORT" >"$STATE/Marlet$INSTANCE.ini"
[ ${#AS_SERVICE[@]} -gt 0 ] && chown "$SVC_UID:$SVC_UID" "$STATE/Marlet$INSTANCE.ini"

# strace, when present, records every system call for the unit's filter check.
TRACE=()
if [ -n "$(unit_value SystemCallFilter)" ] && command -v strace >/dev/null && command -v systemd-analyze >/dev/null; then
    TRACE=(strace -f -qq -o "$WORK/trace.txt" --)
fi
OUT="$WORK/stdout.txt"
ERR="$WORK/stderr.txt"
echo "# starting: ${CMD[*]} (in $STATE)"
(cd "$STATE" && umask "$UMASK" && exec "${TRACE[@]}" "${AS_SERVICE[@]}" "${SVC_ENV[@]}" "${CMD[@]}") \
    >"$OUT" 2>"$ERR" </dev/null &
LAUNCHED=$!
PIDS+=("$LAUNCHED")
RELAY=$LAUNCHED
if [ ${#TRACE[@]} -gt 0 ]; then
    RELAY=
    for _ in $(seq 1 100); do RELAY=$(pgrep -P "$LAUNCHED" | head -1) && [ -n "$RELAY" ] && break; sleep 0.1; done
    [ -n "$RELAY" ] || die "the traced relay process is found"
    PIDS+=("$RELAY")
fi

# running PID: the process exists and has not ended (a child that ended stays
# a zombie until it is waited for).
running() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
# wait_for PATTERN SECONDS: until stdout has a line matching PATTERN.
wait_for() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -qE -- "$1" "$OUT" && return 0
        running "$RELAY" || { grep -qE -- "$1" "$OUT"; return; }
        sleep 0.1
    done
    return 1
}
STAMP='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
check "the relay starts without a display and prints a time-stamped log line" wait_for "$STAMP" 60
if [ "$SERIAL" != "$WORK/no-such-port" ]; then
    check "it opens the serial port (接続 C=)" wait_for "${STAMP}接続 C=" 30
    check "it listens on TCP port $TCP_PORT (接続 T=)" wait_for "${STAMP}接続 T= +\($TCP_PORT" 30
    # One line from a TCP client must come out at the device's end of the cable.
    sent=$(printf 'pkg-%05d\r\n' "$RANDOM")
    got=$(
        exec 3<"$WORK/ttyDevice"
        if exec 4<>"/dev/tcp/127.0.0.1/$TCP_PORT"; then
            printf '%s' "$sent" >&4
            timeout 10 head -c ${#sent} <&3
        fi
    )
    check "bytes from a TCP client reach the serial port" test "$got" = "$sent"
else
    check "it reports the missing serial port (*ER* C=)" wait_for "${STAMP}\*ER\* C=" 30
fi
if [ -n "$NOTIFY" ]; then
    # notify_has PATTERN: the notifications so far hold PATTERN.
    notify_has() { grep -qa -- "$1" "$WORK/notify.txt" 2>/dev/null; }
    check "it tells the notification socket READY=1" notify_has '^READY=1'
    if [ "$SERIAL" != "$WORK/no-such-port" ]; then
        check "its STATUS= says it is up" notify_has 'STATUS=up, '
    else
        check "its STATUS= says it is down" notify_has 'STATUS=down, '
    fi
fi

kill -TERM "$RELAY"
for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do running "$RELAY" || break; sleep 0.1; done
if running "$RELAY"; then
    fail "on SIGTERM the relay ends within TimeoutStopSec=${STOP_TIMEOUT}s"
    kill -KILL "$RELAY" 2>/dev/null
    wait "$LAUNCHED" 2>/dev/null
else
    wait "$LAUNCHED"
    status=$?
    check "on SIGTERM the relay ends within TimeoutStopSec=${STOP_TIMEOUT}s with status 0 (got $status)" test $status -eq 0
fi
echo "# standard output:"
sed 's/^/#   /' "$OUT" | tail -12
[ -s "$ERR" ] && { echo "# standard error:"; sed 's/^/#   /' "$ERR" | head -12; }

INI="$STATE/Marlet$INSTANCE.ini"
check "Marlet$INSTANCE.ini was written back on SIGTERM, keeping the settings it was given" \
    bash -c 'grep -q "^\[POS\]" "$1" && grep -q "^CONECT=0" "$1" && grep -qF "PORT=$2" "$1"' _ "$INI" "$TCP_PORT"
LOGFILE=$(find "$STATE/Log$INSTANCE" -name "*_Fenwick.log" 2>/dev/null | head -1)
check "the daily log file is written in Log$INSTANCE (${LOGFILE##*/})" \
    bash -c '[ -n "$1" ] && grep -qa " C=" "$1"' _ "$LOGFILE"
if [ "$SERIAL" != "$WORK/no-such-port" ]; then
    check "it closed the serial port on the way out (切断 C=)" grep -qE "${STAMP}切断 C=" "$OUT"
fi

# Every system call the relay made is one the unit's SystemCallFilter allows.
if [ ${#TRACE[@]} -gt 0 ] && [ -s "$WORK/trace.txt" ]; then
    expand_filter() {
        local name
        for name in "$@"; do
            # shellcheck disable=SC2046 # one name per word
            case $name in
            @*) expand_filter $(systemd-analyze syscall-filter "$name" 2>/dev/null |
                sed -n '2,$p' | sed -E 's/^[[:space:]]+//; /^#/d; /^$/d') ;;
            *) echo "$name" ;;
            esac
        done
    }
    filter=$(unit_value SystemCallFilter)
    if [[ $filter == ~* ]]; then
        skip "SystemCallFilter is a deny list; the trace is not compared"
    else
        # systemd always allows these, whatever the filter says.
        # shellcheck disable=SC2086 # one name per word
        { expand_filter $filter; printf '%s\n' execve exit exit_group getrlimit rt_sigreturn sigreturn; } |
            sort -u >"$WORK/allowed.txt"
        # Only what the relay itself did: from its execve on.
        start=$(grep -n "execve(\"${CMD[0]}\"" "$WORK/trace.txt" | grep ' = 0$' | tail -1 | cut -d: -f1)
        tail -n +"${start:-1}" "$WORK/trace.txt" |
            sed -nE 's/^[0-9]+ +<\.\.\. ([a-z0-9_]+) resumed>.*/\1/p; s/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' |
            sort -u >"$WORK/used.txt"
        denied=$(comm -23 "$WORK/used.txt" "$WORK/allowed.txt" | tr '\n' ' ')
        check "SystemCallFilter allows all $(wc -l <"$WORK/used.txt") system calls the relay made${denied:+ (not: $denied)}" \
            test -z "$denied"
    fi
elif [ -n "$(unit_value SystemCallFilter)" ]; then
    skip "strace or systemd-analyze is missing: the system call filter is not compared with a run"
fi

# ---------------------------------------------------------------- under systemd itself
LIVE=quillon-pkgtest
live_cleanup() {
    systemctl stop "$LIVE@*.service" >/dev/null 2>&1
    rm -f "/run/systemd/system/$LIVE@.service"
    systemctl daemon-reload
    rm -rf "/run/$LIVE" "/var/lib/private/$LIVE"
    [ -L "/var/lib/$LIVE" ] && rm -f "/var/lib/$LIVE"
}
if [ "$(ps -o comm= -p 1)" != systemd ]; then
    echo "# systemd is not PID 1 here: the unit is not started under systemd"
elif [ "$(id -u)" -ne 0 ] || [ "${QUILLON_PKG_LIVE:-}" != 1 ]; then
    skip "starting the unit under systemd (run as root with QUILLON_PKG_LIVE=1)"
else
    # A copy of the unit with its own program copy and state folder, so that an
    # installed quillon and its relays are left alone.
    LIVE_CLEANUP=1
    mkdir -p "/run/$LIVE"
    install -m 755 "$BIN" "/run/$LIVE/quillon"
    sed -e "s|^ExecStart=$EXEC_BIN|ExecStart=/run/$LIVE/quillon|" \
        -e "s|^StateDirectory=.*|StateDirectory=$LIVE|" \
        -e "s|^WorkingDirectory=.*|WorkingDirectory=/var/lib/$LIVE|" "$UNIT" >"/run/systemd/system/$LIVE@.service"
    systemctl daemon-reload
    mkdir -p "/var/lib/private/$LIVE"
    chmod 700 /var/lib/private
    printf '[COM]\r\nPORT=%s\r\n[TCPIP]\r\nPORT=%s\r\n[START]\r\nCONECT=1\r\n' "no-such-port" "$TCP_PORT" \
        >"/var/lib/private/$LIVE/Marlet7.ini"
    since=$(date '+%Y-%m-%d %H:%M:%S')
    if timeout 60 systemctl start "$LIVE@7.service"; then
        ok "systemctl start $LIVE@7 starts the relay"
        found=1
        for ((i = 0; i < 300; i++)); do
            journalctl -q -u "$LIVE@7.service" --since "$since" -o cat 2>/dev/null | grep -qE "${STAMP}\*ER\* C=" && break
            sleep 0.1
        done
        journalctl -q -u "$LIVE@7.service" --since "$since" -o cat | grep -qE "${STAMP}\*ER\* C=" || found=0
        check "its log lines reach the journal (*ER* C= for the missing port)" test $found -eq 1
        check "systemctl shows its status line (down, while the port is missing)" \
            bash -c '[[ $(systemctl show -p StatusText --value "$1") == down,* ]]' _ "$LIVE@7.service"
        timeout 60 systemctl stop "$LIVE@7.service"
        check "systemctl stop ends it with status 0" \
            test "$(systemctl show -p Result --value "$LIVE@7.service")|$(systemctl show -p ExecMainStatus --value "$LIVE@7.service")" = "success|0"
        check "the relay wrote Marlet7.ini back in /var/lib/$LIVE" grep -q '^\[POS\]' "/var/lib/private/$LIVE/Marlet7.ini"
    else
        systemctl status --no-pager "$LIVE@7.service" | tail -20
        fail "systemctl start $LIVE@7 starts the relay"
    fi
fi

finish
