#!/usr/bin/env bash
# Compiler launcher (CMAKE_CXX_COMPILER_LAUNCHER): runs the compiler once it holds one of the
# job slots that scripts/stages.sh shares among the builds it runs side by side, so that the
# builds together run no more compilers than there are slots. While the file "limit" in the
# slots' directory holds a number, a build with ACESSO_JOB_SLOT_LOW set keeps to that many
# of the first slots, leaving the others to the builds on the longest path. Without
# ACESSO_JOB_SLOTS it only runs the compiler.
# Usage: job_slot.sh <compiler> <arguments...>
dir=${ACESSO_JOB_SLOTS:-}
[[ -n "$dir" && -d "$dir" ]] || exec "$@"
count=$(find "$dir" -mindepth 1 -maxdepth 1 -name '[0-9]*' | wc -l)
if [[ -n "${ACESSO_JOB_SLOT_LOW:-}" ]]; then
  limit=$(cat "$dir/limit" 2>/dev/null || echo "$count")
  [[ $limit =~ ^[0-9]+$ && $limit -lt $count ]] && count=$limit
fi
[[ $count -gt 0 ]] || exec "$@"

# A free slot if there is one; else wait on one at random. The lock belongs to the open file,
# which the compiler inherits, so it is held until the compiler ends.
for ((i = 0; i < count; ++i)); do
  exec {fd}>>"$dir/$i"
  flock -n "$fd" && exec "$@"
  exec {fd}>&-
done
exec {fd}>>"$dir/$((RANDOM % count))"
flock "$fd"
exec "$@"
