#!/usr/bin/env bash
# package_test.sh <build dir>
set -euo pipefail
build=$1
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
for line in Type=notify Restart=on-failure RestartSec=5 LimitCORE=0 LimitNOFILE=65536; do
    grep -qx "$line" "$unit" || fail "unit lacks $line"
done
dpkg-deb -I "$service_deb" postinst >/dev/null || fail "no postinst"
[ -z "$(ls "$root/usr/lib/tavrix" | grep -i '\.ini$')" ] || fail "a Tavrix.ini is shipped"

if [ -n "$manager_deb" ]; then
    [[ $(dpkg-deb -f "$manager_deb" Depends) == *"tavrix-service (="* ]] || fail "manager does not depend on the service"
    listing=$(dpkg-deb -c "$manager_deb")
    grep -q './usr/lib/tavrix/Tavrix$' <<<"$listing" || fail "manager program not beside the service"
    grep -q './usr/share/applications/tavrix-manager.desktop$' <<<"$listing" || fail "no desktop entry"
fi

# The installed program starts and registers itself where it lies.
units=$work/units
mkdir -p "$units"
out=$(TAVRIX_UNIT_DIR=$units TAVRIX_SYSTEMCTL=/bin/true "$root/usr/lib/tavrix/TavrixSvc" /install 2>&1) \
    || fail "/install: $out"
echo "$out"
grep -qx "ExecStart=$root/usr/lib/tavrix/TavrixSvc" "$units/TavrixService.service" \
    || { cat "$units/TavrixService.service"; fail "/install ExecStart"; }
# The unit /install writes is the packaged one, but for the program and its version.
diff <(grep -v '^ExecStart=\|^X-Version=' "$unit") <(grep -v '^ExecStart=\|^X-Version=' "$units/TavrixService.service") \
    || fail "/install writes another unit than the package"
TAVRIX_UNIT_DIR=$units TAVRIX_SYSTEMCTL=/bin/true "$root/usr/lib/tavrix/TavrixSvc" /uninstall /silent \
    || fail "/uninstall"
[ ! -e "$units/TavrixService.service" ] || fail "/uninstall left the unit"

# Maintainer scripts do nothing harmful where no systemd runs.
if [ ! -d /run/systemd/system ]; then
    dpkg-deb -e "$service_deb" "$work/control"
    sh "$work/control/postinst" configure || fail "postinst"
    sh "$work/control/prerm" remove || fail "prerm"
fi
echo "package_test: OK"
