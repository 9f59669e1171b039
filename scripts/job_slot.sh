#!/usr/bin/env bash
# Compiler launcher (CMAKE_CXX_COMPILER_LAUNCHER): runs the compiler once it holds one of the
# job slots that scripts/stages.sh shares among the builds it runs side by side, so that the
# builds together run no more compilers than there are slots. A build of ACESSO_JOB_SLOT_TIER
# n keeps to the first slots, as many as the file limit-n in the slots' directory says while
# it is there, leaving the others to the builds on the longest paths. Without
# ACESSO_JOB_SLOTS it only runs the compiler.
# Usage: job_slot.sh <compiler> <arguments...>
dir=${ACESSO_JOB_SLOTS:-}
[[ -n "$dir" && -d "$dir" ]] || exec "$@"
count=$(find "$dir" -mindepth 1 -maxdepth 1 -name '[0-9]*' | wc -l)
tier=${ACESSO_JOB_SLOT_TIER:-}
if [[ -n "$tier" && -e "$dir/limit-$tier" ]]; then
  limit=$(cat "$dir/limit-$tier" 2>/dev/null)
  [[ $limit =~ ^[0-9]+$ && $limit -gt 0 && $limit -lt $count ]] && count=$limit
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
