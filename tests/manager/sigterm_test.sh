#!/usr/bin/env bash
# sigterm_test.sh <Tavrix program>
# SIGTERM and SIGINT end the manager cleanly, through its windows (exit
# status 0), instead of killing it or being ignored.
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/Tavrix"
for signal in TERM INT; do
    (cd "$work" && QT_QPA_PLATFORM=offscreen exec ./Tavrix) >"$work/out.txt" 2>&1 &
    pid=$!
    sleep 1.5
    kill -s "$signal" "$pid"
    status=0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        echo "FAIL: SIG$signal did not end the manager" >&2
        exit 1
    fi
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$work/out.txt"
        echo "FAIL: after SIG$signal the manager ended with status $status" >&2
        exit 1
    fi
done
echo "sigterm_test: OK"
