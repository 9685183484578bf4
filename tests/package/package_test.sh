#!/usr/bin/env bash
# package_test.sh <build dir>
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
service_deb=$(ls "$work"/packages/tavrix-service_*.deb)
manager_deb=$(ls "$work"/packages/tavrix-manager_*.deb 2>/dev/null || true)

# lintian: warnings are allowed, errors are not.
lintian --tag-display-limit 0 "$service_deb" $manager_deb >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

# What the service package holds and needs.
depends=$(dpkg-deb -f "$service_deb" Depends)
for need in libfbclient2 libcurl4 libsystemd0 zlib1g libstdc++6; do
    [[ $depends == *"$need"* ]] || fail "tavrix-service does not depend on $need: $depends"
done
root=$work/root
dpkg-deb -x "$service_deb" "$root"
for file in usr/lib/tavrix/TavrixSvc usr/lib/tavrix/Script.Zql usr/lib/systemd/system/TavrixService.service \
            usr/share/doc/tavrix-service/copyright; do
    [ -e "$root/$file" ] || fail "tavrix-service lacks /$file"
done
unit=$root/usr/lib/systemd/system/TavrixService.service
grep -qx 'ExecStart=/usr/lib/tavrix/TavrixSvc' "$unit" || { cat "$unit"; fail "unit ExecStart"; }
for line in Type=notify Restart=on-failure RestartSec=5 LimitCORE=0 LimitNOFILE=65536 \
            User=tavrix Group=tavrix NoNewPrivileges=yes ProtectSystem=strict ReadWritePaths=/usr/lib/tavrix \
            PrivateTmp=yes ProtectHome=yes; do
    grep -qx "$line" "$unit" || fail "unit lacks $line"
done
[[ $(dpkg-deb -f "$service_deb" Depends) == *adduser* ]] || fail "tavrix-service does not depend on adduser"
dpkg-deb -I "$service_deb" postinst >/dev/null || fail "no postinst"
[ -z "$(ls "$root/usr/lib/tavrix" | grep -i '\.ini$')" ] || fail "a Tavrix.ini is shipped"

# tavrixctl beside the service, on the PATH through a relative link, and
# working on the (absent) Tavrix.ini beside itself.
ctl=$root/usr/lib/tavrix/tavrixctl
[[ -x $ctl && $(stat -c %a "$ctl") == 755 ]] || fail "tavrixctl missing or not 0755"
[[ $(readlink "$root/usr/bin/tavrixctl") == ../lib/tavrix/tavrixctl ]] || fail "/usr/bin/tavrixctl is not the link"
"$root/usr/bin/tavrixctl" --help >/dev/null || fail "tavrixctl --help"
out=$("$root/usr/bin/tavrixctl" db list 2>&1) || fail "tavrixctl db list: $out"
[[ $out == "No registrations in $root/usr/lib/tavrix/Tavrix.ini." ]] || fail "tavrixctl db list said: $out"

if [ -n "$manager_deb" ]; then
    [[ $(dpkg-deb -f "$manager_deb" Depends) == *"tavrix-service (="* ]] || fail "manager does not depend on the service"
    listing=$(dpkg-deb -c "$manager_deb")
    grep -q './usr/lib/tavrix/Tavrix$' <<<"$listing" || fail "manager program not beside the service"
    grep -q './usr/share/applications/tavrix-manager.desktop$' <<<"$listing" || fail "no desktop entry"
fi

# The installed program starts and registers itself where it lies, creating
# its account (in a passwd file of the test's own, with a stand-in useradd).
units=$work/units
mkdir -p "$units"
export TAVRIX_UNIT_DIR=$units TAVRIX_SYSTEMCTL=/bin/true
export TAVRIX_USERADD=$source_dir/tests/service/fake_useradd TAVRIX_PASSWD=$work/passwd
export TAVRIX_FAKE_USERADD_LOG=$work/useradd.log
out=$("$root/usr/lib/tavrix/TavrixSvc" /install 2>&1) || fail "/install: $out"
echo "$out"
grep -qx "ExecStart=$root/usr/lib/tavrix/TavrixSvc" "$units/TavrixService.service" \
    || { cat "$units/TavrixService.service"; fail "/install ExecStart"; }
grep -q -- '--system .*tavrix$' "$work/useradd.log" || fail "/install did not create the account tavrix"
[ -d "$root/usr/lib/tavrix/files" ] || fail "/install did not create the default file root"
[[ $(stat -c %a "$root/usr/lib/tavrix") == 3775 ]] || fail "/install left the program folder $(stat -c %a "$root/usr/lib/tavrix")"
# The unit /install writes is the packaged one, but for the program's folder and its version.
diff <(grep -v '^X-Version=' "$unit") <(grep -v '^X-Version=' "$units/TavrixService.service" | sed "s|$root/|/|") \
    || fail "/install writes another unit than the package"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$units/TavrixService.service" || fail "systemd-analyze verify"
fi
"$root/usr/lib/tavrix/TavrixSvc" /uninstall /silent || fail "/uninstall"
[ ! -e "$units/TavrixService.service" ] || fail "/uninstall left the unit"

# The maintainer scripts, with every command that would change this machine
# replaced by one that records its call: getent finds no account tavrix and
# dpkg-statoverride no entry, so postinst creates and records both.
stubs=$work/stubs
mkdir -p "$stubs"
for command in getent adduser dpkg-statoverride install chgrp chmod chown rm systemctl; do
    cat >"$stubs/$command" <<STUB
#!/bin/sh
echo "$command \$*" >>"$work/calls.log"
case "$command \$1" in "getent "*|"dpkg-statoverride --list") exit 2 ;; esac
exit 0
STUB
    chmod +x "$stubs/$command"
done
dpkg-deb -e "$service_deb" "$work/control"
PATH=$stubs:$PATH sh "$work/control/postinst" configure || fail "postinst"
cat "$work/calls.log"
for call in "adduser --system --group --quiet --home /nonexistent --no-create-home --shell /usr/sbin/nologin --gecos Tavrix Service tavrix" \
            "dpkg-statoverride --update --add root tavrix 3775 /usr/lib/tavrix"; do
    grep -qxF "$call" "$work/calls.log" || fail "postinst did not call: $call"
done
if [ ! -e /usr/lib/tavrix/files ]; then
    grep -qxF "install -d -o tavrix -g tavrix -m 0750 /usr/lib/tavrix/files" "$work/calls.log" \
        || fail "postinst did not create the default file root"
fi
PATH=$stubs:$PATH sh "$work/control/prerm" remove || fail "prerm"
PATH=$stubs:$PATH sh "$work/control/postrm" purge || fail "postrm"

echo "package_test: OK"
