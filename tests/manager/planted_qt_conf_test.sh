#!/usr/bin/env bash
# planted_qt_conf_test.sh <Tavrix program>
# A qt.conf put beside the manager (by whoever may write that folder) must not
# choose the manager's plugins: the manager carries its own. The planted file
# sends Qt to an empty plugin folder; read, the manager could not start.
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/Tavrix"
mkdir "$work/planted"
printf '[Paths]\nPrefix=%s\nPlugins=%s/planted\n' "$work" "$work" >"$work/qt.conf"
status=0
(cd "$work" && QT_QPA_PLATFORM=offscreen QT_DEBUG_PLUGINS=1 timeout 5 ./Tavrix) >"$work/out.txt" 2>&1 || status=$?
if [ "$status" -ne 124 ]; then
    cat "$work/out.txt"
    echo "FAIL: the manager did not run (status $status)" >&2
    exit 1
fi
if grep -q "$work/planted" "$work/out.txt"; then
    grep "$work/planted" "$work/out.txt" | head -5
    echo "FAIL: the manager looked for plugins where the planted qt.conf said" >&2
    exit 1
fi
echo "planted_qt_conf_test: OK"
