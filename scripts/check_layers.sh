#!/usr/bin/env bash
# Fails when a folder includes a project header from a folder listed below it: each folder
# may use only itself and the folders above it in this order.
set -euo pipefail
cd "$(dirname "$0")/.."
order=(platform/core platform/text platform/web platform/browser platform/forms platform/render
       platform/session platform/http platform/metrics platform/app auth pages host)
# auth sits beside the platform: it may use platform/core only.
declare -A allowed_extra=([auth]="platform/core")

rank() { local i; for i in "${!order[@]}"; do [[ "${order[$i]}" == "$1" ]] && { echo "$i"; return; }; done; echo -1; }
folder_of() { local f; for f in "${order[@]}"; do [[ "$1" == "$f"/* ]] && { echo "$f"; return; }; done; return 0; }

status=0
while IFS= read -r file; do
  from=$(folder_of "$file")
  [[ -n "$from" ]] || continue
  while IFS= read -r inc; do
    to=$(folder_of "$inc")
    [[ -n "$to" && "$to" != "$from" ]] || continue
    if [[ "$from" == auth ]]; then
      [[ " ${allowed_extra[auth]} " == *" $to "* ]] && continue
    elif (( $(rank "$to") < $(rank "$from") )); then
      continue
    fi
    echo "$file includes $inc: $from may not use $to" >&2
    status=1
  done < <(grep -oP '^\s*#\s*include\s*"\K[^"]+' "$file" || true)
done < <(git ls-files '*.h' '*.cpp')
[[ $status -eq 0 ]] && echo "layers: ok"
exit $status
