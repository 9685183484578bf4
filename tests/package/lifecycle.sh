#!/usr/bin/env bash
# lifecycle.sh <work dir> <service .deb> <older .deb> <old .deb> <oldest .deb>
#
# Installs, upgrades, removes and purges tavrix-service with the real dpkg,
# maintainer scripts, deb-systemd-helper and deb-systemd-invoke, on a copy of
# this system: an overlay over / in a mount namespace of its own, so that
# nothing reaches the machine itself. systemd is played by a systemctl that
# records each call and keeps the unit's running state in a file; the enabled
# state is the symbolic link deb-systemd-helper makes, as on a real system.
# Every step's recorded commands are printed and checked.
set -euo pipefail
work=$1 current=$2 older=$3 old=$4 oldest=$5
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${TAVRIX_LIFECYCLE_INSIDE:-}" != 1 ]; then
    exec env TAVRIX_LIFECYCLE_INSIDE=1 unshare --mount --propagation private --fork "$0" "$@"
fi

layer=$work/overlay
mkdir -p "$layer"
mount -t tmpfs tmpfs "$layer"
mkdir "$layer/upper" "$layer/work" "$layer/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
root=$layer/root
mount --bind /proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/run/systemd/system" "$root/run/lock"
cp "$current" "$older" "$old" "$oldest" "$root/tmp/"

# The copy's own stand-ins: no policy-rc.d that forbids every start, no
# manual page index to rebuild after each step, and the recording systemctl;
# the systemd helpers record their calls and then do their real work.
rm -f "$root/usr/sbin/policy-rc.d" "$root/var/lib/man-db/auto-update"
mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.real"
cat >"$root/usr/bin/systemctl" <<'STUB'
#!/bin/sh
echo "systemctl $*" >>/tmp/calls.log
# Work on the unit files (enable, preset, disable with --root) needs no
# running systemd: the real systemctl does it, on the copy.
case " $* " in *" --root="*) exec /usr/bin/systemctl.real "$@" ;; esac
state=/tmp/TavrixService.state
wants=/etc/systemd/system/multi-user.target.wants/TavrixService.service
for word in "$@"; do case $word in --*) shift ;; *) break ;; esac; done
case $1 in
    is-active) [ "$(cat $state 2>/dev/null)" = active ] ;;
    is-enabled) if [ -L $wants ]; then echo enabled; else echo disabled; exit 1; fi ;;
    start) echo active >$state ;;
    stop) echo inactive >$state ;;
    restart) echo active >$state; echo restarted >>/tmp/restarts ;;
    try-restart) if [ "$(cat $state 2>/dev/null)" = active ]; then echo restarted >>/tmp/restarts; fi ;;
esac
exit 0
STUB
for helper in deb-systemd-helper deb-systemd-invoke; do
    mv "$root/usr/bin/$helper" "$root/usr/bin/$helper.real"
    printf '#!/bin/sh\necho "%s $*" >>/tmp/calls.log\nexec /usr/bin/%s.real "$@"\n' "$helper" "$helper" \
        >"$root/usr/bin/$helper"
    chmod 0755 "$root/usr/bin/$helper"
done
chmod 0755 "$root/usr/bin/systemctl"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# One step: runs dpkg with the given arguments, prints and keeps what the
# maintainer scripts called.
step() {
    local name=$1
    shift
    rm -f "$root/tmp/calls.log" "$root/tmp/restarts"
    in_root dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "$name: dpkg $*"; }
    echo "--- $name: dpkg $*"
    touch "$root/tmp/calls.log"
    sed 's/^/    /' "$root/tmp/calls.log"
    calls=$(cat "$root/tmp/calls.log")
}
called() { grep -qxF "$1" <<<"$calls"; }
running() { [ "$(cat "$root/tmp/TavrixService.state" 2>/dev/null)" = active ]; }
restarted() { [ -s "$root/tmp/restarts" ]; }
wants=$root/etc/systemd/system/multi-user.target.wants/TavrixService.service

# Fresh installation: enabled, not started (nothing is configured yet).
step install -i "/tmp/$(basename "$oldest")"
called "deb-systemd-helper enable TavrixService.service" || fail "install: the unit was not enabled"
[ -L "$wants" ] || fail "install: no link in multi-user.target.wants"
! grep -q '^deb-systemd-invoke' <<<"$calls" || fail "install: the service was started or restarted"
for folder in etc/tavrix var/lib/tavrix var/log/tavrix usr/lib/tavrix; do
    [ -d "$root/$folder" ] || fail "install: no /$folder"
done

# An installation by an earlier version's scripts, which enabled the unit
# with systemctl and left deb-systemd-helper no record, disabled by the
# administrator, then upgraded: stays disabled.
rm -rf "$root"/var/lib/systemd/deb-systemd-helper-enabled
in_root systemctl --root=/ disable TavrixService.service >/dev/null 2>&1
step "upgrade from unrecorded scripts, disabled" -i "/tmp/$(basename "$old")"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "upgrade: the disabled unit of an earlier version was enabled again"
# Enabled again by the administrator, it counts as enabled from then on.
in_root systemctl --root=/ enable TavrixService.service >/dev/null 2>&1

# Upgrade while running: the new program is started in place of the old.
in_root systemctl start TavrixService.service
step "upgrade while running" -i "/tmp/$(basename "$older")"
called "deb-systemd-invoke try-restart TavrixService.service" || fail "upgrade: no restart asked"
restarted || fail "upgrade: the running service was not restarted"
running || fail "upgrade: the service no longer runs"
! called "deb-systemd-invoke stop TavrixService.service" || fail "upgrade: the service was stopped"
[ -L "$wants" ] || fail "upgrade: the unit is no longer enabled"

# Disabled and stopped by the administrator, then upgraded: stays so.
in_root systemctl --root=/ disable TavrixService.service >/dev/null 2>&1
in_root systemctl stop TavrixService.service
step "upgrade of a disabled service" -i "/tmp/$(basename "$current")"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "upgrade: the disabled unit was enabled again"
! called "deb-systemd-helper enable TavrixService.service" || fail "upgrade: deb-systemd-helper enable on a disabled unit"
! restarted && ! running || fail "upgrade: the stopped, disabled service was started"

# Removal while running: stopped; configuration, state and log stay.
in_root systemctl start TavrixService.service
printf 'an entry\n' >"$root/var/log/tavrix/TavrixLog.txt"
printf 'select 1 from rdb$database;\n' >"$root/var/lib/tavrix/files/a.sql"
printf '[Databases]\n' >"$root/etc/tavrix/Tavrix.ini"
printf 'left by an earlier version\n' >"$root/usr/lib/tavrix/Tavrix.ini"
in_root dpkg-statoverride --add root tavrix 3775 /usr/lib/tavrix
step remove -r tavrix-service
called "deb-systemd-invoke stop TavrixService.service" || fail "remove: the service was not stopped"
! running || fail "remove: the service still runs"
called "systemctl --system daemon-reload" || fail "remove: systemd was not reloaded"
[ ! -e "$root/usr/lib/systemd/system/TavrixService.service" ] || fail "remove: the unit is left"
for file in etc/tavrix/Tavrix.ini etc/tavrix/key1 var/lib/tavrix/files/a.sql var/log/tavrix/TavrixLog.txt; do
    [ -e "$root/$file" ] || fail "remove: /$file went (only purge takes it)"
done

# Purge: everything the package and its service wrote goes, and dpkg's
# output says so; the account stays.
step purge -P tavrix-service
cat "$work/dpkg.log"
called "deb-systemd-helper purge TavrixService.service" || fail "purge: deb-systemd-helper purge not called"
for path in /etc/tavrix /var/lib/tavrix /var/log/tavrix /usr/lib/tavrix; do
    [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "purge: $path is left"
done
for said in "purging /etc/tavrix" "purging /var/lib/tavrix" "purging /var/log/tavrix" \
            "removing the dpkg-statoverride record of /usr/lib/tavrix"; do
    grep -qF "tavrix-service: $said" "$work/dpkg.log" || fail "purge did not say: $said"
done
! in_root dpkg-statoverride --list /usr/lib/tavrix >/dev/null || fail "purge: the stat override is left"
in_root getent passwd tavrix >/dev/null || fail "purge removed the account tavrix"
# What is left of the package on the copy's disk: nothing with its name.
left=$(cd "$layer/upper" && find . -path '*tavrix*' ! -type c ! -path './tmp/*' | sort)
echo "--- left after purge: ${left:-nothing}"
[ -z "$left" ] || fail "purge left: $left"
grep -rls 'TavrixService' "$layer/upper/etc" "$layer/upper/var/lib/systemd" 2>/dev/null | sed "s|$layer/upper||" >"$work/left-mentions" || true
[ ! -s "$work/left-mentions" ] || { cat "$work/left-mentions"; fail "purge left systemd's record of the unit"; }
echo "lifecycle: OK"
