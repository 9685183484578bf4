#!/usr/bin/env bash
# package_test.sh <build dir>
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
flipper=
trap 'if [ -n "$flipper" ]; then kill "$flipper" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
service_deb=$(ls "$work"/packages/tavrix-service_*.deb)
manager_deb=$(ls "$work"/packages/tavrix-manager_*.deb 2>/dev/null || true)

# lintian, pedantic: no error and no warning but the explained ones below.
lintian -I --pedantic --tag-display-limit 0 "$service_deb" $manager_deb >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
explained=$source_dir/tests/package/lintian-explained
unexplained=$(grep '^[EW]: ' "$work/lintian.log" | awk '{ print $3 }' | grep -vxF -f <(grep -v '^#' "$explained" | awk 'NF { print $1 }') || true)
[ -z "$unexplained" ] || fail "lintian reports errors or warnings: $(echo $unexplained)"

# What the service package holds and needs.
depends=$(dpkg-deb -f "$service_deb" Depends)
for need in libfbclient2 libcurl4 libsystemd0 zlib1g libstdc++6; do
    [[ $depends == *"$need"* ]] || fail "tavrix-service does not depend on $need: $depends"
done
root=$work/root
dpkg-deb -x "$service_deb" "$root"
for file in usr/lib/tavrix/TavrixSvc usr/lib/tavrix/Script.Zql usr/lib/systemd/system/TavrixService.service \
            usr/share/doc/tavrix-service/copyright usr/share/doc/tavrix-service/README.md \
            usr/share/man/man1/tavrixctl.1.gz usr/share/man/man8/TavrixSvc.8.gz \
            usr/share/bash-completion/completions/tavrixctl; do
    [ -e "$root/$file" ] || fail "tavrix-service lacks /$file"
done
grep -qx 'License: Expat' "$root/usr/share/doc/tavrix-service/copyright" || fail "copyright names no free licence"
# The service sets its log aside itself: no second rotation by logrotate.
[ ! -e "$root/etc/logrotate.d" ] || fail "a logrotate configuration is shipped beside the service's own rotation"
unit=$root/usr/lib/systemd/system/TavrixService.service
grep -qx 'ExecStart=/usr/lib/tavrix/TavrixSvc' "$unit" || { cat "$unit"; fail "unit ExecStart"; }
grep -q '^Documentation=.*man:TavrixSvc(8)' "$unit" || fail "the unit names no manual page"
for line in Type=notify Restart=on-failure RestartSec=5 LimitCORE=0 LimitNOFILE=65536 \
            User=tavrix Group=tavrix NoNewPrivileges=yes ProtectSystem=strict StateDirectory=tavrix \
            LogsDirectory=tavrix ConfigurationDirectory=tavrix UMask=0027 PrivateTmp=yes ProtectHome=yes; do
    grep -qx "$line" "$unit" || fail "unit lacks $line"
done
! grep -q '^ReadWritePaths=' "$unit" || fail "the unit makes a folder writable beside the state and log folders"
# The unit's confinement, as systemd rates it: 2.0 or less.
if command -v systemd-analyze >/dev/null; then
    exposure=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 |
               sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure figure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "unit exposure $exposure is above 2.0"
    echo "unit exposure: $exposure"
fi
# The program folder and what it holds are root's and writable by root alone.
while read -r mode owner path; do
    [[ $owner == root/root ]] || fail "$path is owned by $owner"
    [[ ${mode:5:1} != w && ${mode:8:1} != w ]] || fail "$path is writable by group or others ($mode)"
done < <(dpkg-deb -c "$service_deb" | awk '$6 ~ /usr\/lib\/tavrix/ { print $1, $2, $6 }')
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
# Installed (here: under a layout root), it reads Tavrix.ini in /etc/tavrix.
out=$(TAVRIX_LAYOUT_ROOT=$root "$root/usr/bin/tavrixctl" db list 2>&1) || fail "tavrixctl db list: $out"
[[ $out == "No registrations in $root/etc/tavrix/Tavrix.ini." ]] || fail "installed tavrixctl db list said: $out"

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
[[ $(stat -c %a "$root/usr/lib/tavrix") == 755 ]] || fail "/install changed the program folder to $(stat -c %a "$root/usr/lib/tavrix")"
# The unit /install writes is the packaged one, but for the program's folder,
# its version and the manual pages (which only the package brings).
diff <(grep -v '^X-Version=\|^Documentation=' "$unit") \
     <(grep -v '^X-Version=\|^Documentation=' "$units/TavrixService.service" | sed "s|$root/|/|") \
    || fail "/install writes another unit than the package"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$units/TavrixService.service" || fail "systemd-analyze verify"
fi
"$root/usr/lib/tavrix/TavrixSvc" /uninstall /silent || fail "/uninstall"
[ ! -e "$units/TavrixService.service" ] || fail "/uninstall left the unit"

# The maintainer scripts, run for real on a tree of their own (DPKG_ROOT),
# with the commands that would change this machine's accounts or systemd
# replaced by recorders, and the account tavrix played by uid and gid 65534.
stubs=$work/stubs
mkdir -p "$stubs"
chmod 0755 "$work"  # the account must reach the trees
for command in getent adduser dpkg-statoverride systemctl deb-systemd-helper deb-systemd-invoke; do
    cat >"$stubs/$command" <<STUB
#!/bin/sh
echo "$command \$*" >>"\$CALLS"
case "$command \$1" in "getent "*) exit 2 ;; "dpkg-statoverride --list") exit \${STATOVERRIDE_LISTED:-1} ;; esac
exit 0
STUB
    chmod +x "$stubs/$command"
done
for command in chown install setpriv; do
    real=$(command -v "$command")
    cat >"$stubs/$command" <<STUB
#!/bin/sh
echo "$command \$*" >>"\$CALLS"
args=
for a in "\$@"; do args="\$args '\$(printf %s "\$a" | sed "s/tavrix:tavrix/65534:65534/; s/:tavrix\\\$/:65534/; s/^tavrix\\\$/65534/; s/=tavrix\\\$/=65534/")'"; done
eval exec "$real" \$args
STUB
    chmod +x "$stubs/$command"
done
dpkg-deb -e "$service_deb" "$work/control"
as_account() { setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
mode_owner() { stat -c '%a %u:%g' "$1"; }

# A tree as dpkg leaves it before postinst: the programs, and $3 = the mode
# the program folder had (3775 root:tavrix before this version).
new_tree() {
    tree=$1
    rm -rf "$tree"
    mkdir -p "$tree/usr/lib" "$tree/etc" "$tree/var/lib" "$tree/var/log"
    cp -a "$root/usr/lib/tavrix" "$tree/usr/lib/tavrix"
    rm -rf "$tree/usr/lib/tavrix/files"
    chown 0:65534 "$tree/usr/lib/tavrix"
    chmod "$2" "$tree/usr/lib/tavrix"
    printf 'root only\n' >"$tree/secret"
    chmod 0600 "$tree/secret"
}
run_postinst() {
    DPKG_ROOT=$1 CALLS=$work/calls.log PATH=$stubs:$PATH sh "$work/control/postinst" configure
}

# A fresh installation: folders, owners, modes, and a key of its own.
fresh=$work/fresh
new_tree "$fresh" 0755
rm -f "$work/calls.log"
run_postinst "$fresh" || fail "postinst (fresh)"
grep -qxF "adduser --system --group --quiet --home /nonexistent --no-create-home --shell /usr/sbin/nologin --gecos Tavrix Service tavrix" \
    "$work/calls.log" || fail "postinst did not create the account"
! grep -q 'dpkg-statoverride --update' "$work/calls.log" || fail "postinst still records a stat override"
for expect in "usr/lib/tavrix 755 0:0" "etc/tavrix 750 0:65534" "etc/tavrix/key1 640 0:65534" \
              "var/lib/tavrix 750 65534:65534" "var/lib/tavrix/files 750 65534:65534" "var/log/tavrix 750 65534:65534"; do
    set -- $expect
    [[ $(mode_owner "$fresh/$1") == "$2 $3" ]] || fail "/$1 is $(mode_owner "$fresh/$1"), not $2 $3"
done
key=$(cat "$fresh/etc/tavrix/key1")
[[ ${#key} == 63 && $key =~ ^[!-~]+$ ]] || fail "the generated key is not 63 printable characters: $key"
cp "$fresh/etc/tavrix/key1" "$work/key.first"
run_postinst "$fresh" || fail "postinst (again)"
cmp -s "$fresh/etc/tavrix/key1" "$work/key.first" || fail "a second postinst replaced the key"
# A state folder that exists (systemd made it) gets its missing file root from the account itself.
rm -r "$fresh/var/lib/tavrix/files"
run_postinst "$fresh" || fail "postinst (third)"
[[ $(mode_owner "$fresh/var/lib/tavrix/files") == "750 65534:65534" ]] || fail "the file root is $(mode_owner "$fresh/var/lib/tavrix/files")"

# An upgrade from the layout where the account could write the program folder:
# what root wrote moves once; what the account planted there (a link, a
# second name of a root-only file) is neither followed, moved nor changed.
old=$work/old
new_tree "$old" 3775
# Written as root's manager wrote it, with the built-in key.
[ ! -e /etc/tavrix/key1 ] || fail "this machine has /etc/tavrix/key1: the built-in key cannot be used here"
printf 'secret\n' | env -u TAVRIX_KEY1 -u TAVRIX_KEY1_FILE "$ctl" db add --ini "$old/usr/lib/tavrix/Tavrix.ini" \
    --server localhost --path /srv/a.fdb --login SYSDBA --password-stdin >/dev/null || fail "tavrixctl db add"
printf '[Mail]\nOther=kept\n' >>"$old/usr/lib/tavrix/Tavrix.ini"
chmod 0644 "$old/usr/lib/tavrix/Tavrix.ini"
before_password=$(grep '^Options_0=' "$old/usr/lib/tavrix/Tavrix.ini")
cp "$old/secret" "$old/secret2"
chmod 0600 "$old/secret2"
ln -s "$old/secret" "$old/usr/lib/tavrix/TavrixLog.txt"
ln "$old/secret2" "$old/usr/lib/tavrix/TavrixLog.1.txt"
printf 'an old entry\n' >"$old/usr/lib/tavrix/TavrixLog.2.txt"
chown 65534:65534 "$old/usr/lib/tavrix/TavrixLog.2.txt"
mkdir "$old/usr/lib/tavrix/files"
printf 'data\n' >"$old/usr/lib/tavrix/files/a.sql"
chown -R 65534:65534 "$old/usr/lib/tavrix/files"
rm -f "$work/calls.log"
STATOVERRIDE_LISTED=0 run_postinst "$old" || fail "postinst (upgrade)"
grep -qxF "dpkg-statoverride --remove /usr/lib/tavrix" "$work/calls.log" || fail "postinst kept the old stat override"
for secret in "$old/secret" "$old/secret2"; do
    [[ $(mode_owner "$secret") == "600 0:0" ]] || fail "$secret became $(mode_owner "$secret")"
done
[[ $(mode_owner "$old/usr/lib/tavrix") == "755 0:0" ]] || fail "program folder is $(mode_owner "$old/usr/lib/tavrix")"
[ -L "$old/usr/lib/tavrix/TavrixLog.txt" ] && [ ! -e "$old/var/log/tavrix/TavrixLog.txt" ] || fail "the log link was moved"
[ ! -e "$old/var/log/tavrix/TavrixLog.1.txt" ] || fail "a second name of a root-only file was moved"
[[ $(cat "$old/var/log/tavrix/TavrixLog.2.txt") == "an old entry" ]] || fail "the old log was not moved"
[[ $(mode_owner "$old/var/log/tavrix/TavrixLog.2.txt") == "640 65534:65534" ]] || fail "moved log is $(mode_owner "$old/var/log/tavrix/TavrixLog.2.txt")"
[[ $(cat "$old/var/lib/tavrix/files/a.sql") == data ]] || fail "files/ was not moved"
ini=$old/etc/tavrix/Tavrix.ini
[ ! -e "$old/usr/lib/tavrix/Tavrix.ini" ] && [ -f "$ini" ] || fail "Tavrix.ini was not moved"
[[ $(mode_owner "$ini") == "640 0:65534" ]] || fail "moved Tavrix.ini is $(mode_owner "$ini")"
grep -qx 'Other=kept' "$ini" && grep -qx 'DBPath_0=/srv/a.fdb' "$ini" || { cat "$ini"; fail "Tavrix.ini lost entries"; }
after_password=$(grep '^Options_0=' "$ini")
[[ -n $after_password && $after_password != "$before_password" ]] || fail "the password was not encoded with the new key"
TAVRIX_KEY1_FILE=$old/etc/tavrix/key1 "$ctl" db list --ini "$ini" >/dev/null || fail "the new key does not decode the password"

# The account swaps links in while postinst runs (it could, in the folder it
# was given): root-only files never change hands, never reach Tavrix.ini.
race=$work/race
for run in $(seq 1 40); do
    new_tree "$race" 3775
    # setpriv execs the shell, so that $! is the loop itself and the kill
    # below (or the exit trap, when a check fails) ends it.
    setpriv --reuid 65534 --regid 65534 --clear-groups sh -c "cd '$race/usr/lib/tavrix' && while :; do
        touch TavrixLog.txt 2>/dev/null; rm -f TavrixLog.txt; ln -s '$race/secret' TavrixLog.txt 2>/dev/null
        rm -f Tavrix.ini; ln -s '$race/secret' Tavrix.ini 2>/dev/null; rm -f TavrixLog.txt Tavrix.ini; done" 2>/dev/null &
    flipper=$!
    sleep 0.05
    kill -0 "$flipper" 2>/dev/null || fail "run $run: the account's link swapper did not run"
    run_postinst "$race" >/dev/null 2>&1 || true
    kill "$flipper" 2>/dev/null || true
    wait "$flipper" 2>/dev/null || true
    [[ $(mode_owner "$race/secret") == "600 0:0" ]] || fail "run $run: the root-only file became $(mode_owner "$race/secret")"
    ! grep -rqs 'root only' "$race/etc/tavrix" "$race/var/log/tavrix" || fail "run $run: the root-only file's text was copied"
done

# Under another root, systemd's record of the unit is kept there and the
# running systemd is not asked to start or stop anything.
rm -f "$work/calls.log"
run_postinst "$fresh" || fail "postinst (under DPKG_ROOT)"
grep -qxF "deb-systemd-helper enable TavrixService.service" "$work/calls.log" || fail "postinst did not enable the unit"
! grep -q '^systemctl\|^deb-systemd-invoke' "$work/calls.log" || fail "postinst under DPKG_ROOT called the running systemd"
DPKG_ROOT=$fresh CALLS=$work/calls.log PATH=$stubs:$PATH sh "$work/control/prerm" remove || fail "prerm"
DPKG_ROOT=$fresh CALLS=$work/calls.log PATH=$stubs:$PATH sh "$work/control/postrm" purge >/dev/null || fail "postrm"
for folder in etc/tavrix var/lib/tavrix var/log/tavrix; do
    [ ! -e "$fresh/$folder" ] || fail "postrm purge under DPKG_ROOT left /$folder"
done
[[ $(mode_owner "$fresh/secret") == "600 0:0" ]] || fail "postrm purge touched a file outside its folders"

# Hardened binaries: every ELF file of both packages, as hardening-check sees
# them. Its control-flow check looks for the IBT/SHSTK property, which the
# linker sets only when every object has it, and this glibc's start files
# (crt1.o, crti.o) do not; that the code itself is built with
# -fcf-protection shows in its endbr64 landing pads, one at each function
# that may be called indirectly (a program without them has a handful, from
# the start files' neighbours).
for deb in "$service_deb" $manager_deb; do
    dpkg-deb -x "$deb" "$work/hardening"
done
while read -r binary; do
    hardening-check --nocfprotection "$binary" >"$work/hardening.log" 2>&1 \
        || { cat "$work/hardening.log"; fail "hardening-check $binary"; }
    pads=$(objdump -d --no-show-raw-insn "$binary" | grep -c 'endbr64' || true)
    [ "$pads" -ge 100 ] || fail "$binary has $pads endbr64 landing pads: built without -fcf-protection"
    checked=$((${checked:-0} + 1))
done < <(find "$work/hardening" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
[ "${checked:-0}" -ge 2 ] || fail "hardening-check found ${checked:-0} binaries"
echo "hardening-check: $checked binaries pass"

# Each manual page renders without a warning, and tavrixctl's lists every group.
for page in "$work"/hardening/usr/share/man/man*/*.gz; do
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$work/page.txt") \
        || fail "man -l $page"
    [ -z "$out" ] || fail "man -l $page warns: $out"
    [ -s "$work/page.txt" ] || fail "man -l $page rendered nothing"
done
ctl_page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$work/hardening/usr/share/man/man1/tavrixctl.1.gz")
for expect in "db list" "task show N ID" "log prune N" "agenda" "service continue" "--ini PATH" "/etc/tavrix/Tavrix.ini"; do
    grep -qF -- "$expect" <<<"$ctl_page" || fail "the manual page of tavrixctl lacks: $expect"
done
if [ -n "$manager_deb" ]; then
    [ -e "$work/hardening/usr/share/man/man1/Tavrix.1.gz" ] || fail "the manager package has no manual page"
fi

# Two registrations for the completion to offer.
for path in /srv/a.fdb /srv/b.fdb; do
    printf 'secret\n' | env -u TAVRIX_KEY1 -u TAVRIX_KEY1_FILE "$ctl" db add --ini "$work/completion.ini" \
        --server localhost --path "$path" --login SYSDBA --password-stdin >/dev/null || fail "tavrixctl db add $path"
done
# The completion, sourced as bash-completion does, in a shell of its own with
# the packaged tavrixctl on its PATH.
out=$(PATH=$root/usr/bin:$PATH bash --norc -c '
    source "$1"
    complete -p tavrixctl
    offer() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); _tavrixctl; echo "${COMPREPLY[*]}"; }
    offer tavrixctl ""
    offer tavrixctl se
    offer tavrixctl db ""
    offer tavrixctl db list --j
    offer tavrixctl --ini "$2" db edit ""
    offer tavrixctl log ""
    ' _ "$root/usr/share/bash-completion/completions/tavrixctl" "$work/completion.ini" 2>&1) \
    || fail "completion: $out"
expected="complete -F _tavrixctl tavrixctl
db task log agenda service mail
service
list add edit remove test create-tables rekey
--json
0 1
prune"
[[ $out == "$expected" ]] || fail "completion offered:
$out
not:
$expected"

# Install, upgrade, disable, remove and purge with the real dpkg on a copy of
# this system; the older versions are this package rebuilt under lower
# version numbers.
dpkg-deb -R "$service_deb" "$work/older"
for version in 0.0.7 0.0.8 0.0.9; do
    sed -i "s/^Version: .*/Version: $version/" "$work/older/DEBIAN/control"
    dpkg-deb --root-owner-group -Zgzip -b "$work/older" "$work/tavrix-service_$version.deb" >/dev/null \
        || fail "dpkg-deb -b $version"
done
"$source_dir/tests/package/lifecycle.sh" "$work" "$service_deb" "$work/tavrix-service_0.0.9.deb" \
    "$work/tavrix-service_0.0.8.deb" "$work/tavrix-service_0.0.7.deb" || fail "the package's life cycle"

echo "package_test: OK"
