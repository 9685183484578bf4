#!/usr/bin/env bash
# Which folder may include which: a folder lower in the table below never
# includes one higher up or beside it, so that the service never drags in Qt
# and the shared libraries never depend on a program. Fails naming every
# include that breaks the rule.
set -euo pipefail
cd "${1:?usage: include_rules_test.sh SOURCE_DIR}"

declare -A allowed=(
  [common]=""
  [fb]="common"
  [platform]="common"
  [config]="common platform"
  [schema]="common fb"
  [tasks]="common fb"
  [service]="common fb platform config schema tasks"
  [manager]="common fb platform config schema tasks"
  [ctl]="common fb platform config schema tasks"
)

broken=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    included=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
    [[ $included == "$folder" || -z ${allowed[$included]+set} ]] && continue
    if [[ " ${allowed[$folder]} " != *" $included "* ]]; then
      echo "$file includes $included/, which $folder/ may not include" >&2
      broken=1
    fi
  done < <(grep -rHE '^\s*#\s*include "[a-z_]+/' "$folder" || true)
  # Qt stays in the manager.
  if [[ $folder != manager ]] && grep -rlE '^\s*#\s*include <Q' "$folder" >/dev/null; then
    grep -rlE '^\s*#\s*include <Q' "$folder" | sed 's/$/ includes Qt, which only manager\/ may/' >&2
    broken=1
  fi
done
exit "$broken"
