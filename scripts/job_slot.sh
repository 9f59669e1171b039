#!/usr/bin/env bash
# Compiler launcher (CMAKE_CXX_COMPILER_LAUNCHER): runs the compiler once it holds one of the
# job slots that scripts/stages.sh shares among the builds it runs side by side, so five
# builds together start no more compilers than JOBS. Without ACESSO_JOB_SLOTS it only runs
# the compiler.
# Usage: job_slot.sh <compiler> <arguments...>
dir=${ACESSO_JOB_SLOTS:-}
[[ -n "$dir" && -d "$dir" ]] || exec "$@"
mapfile -t slots < <(ls "$dir")
[[ ${#slots[@]} -gt 0 ]] || exec "$@"

# A free slot if there is one; else wait on one at random. The lock belongs to the open file,
# which the compiler inherits, so it is held until the compiler ends.
for slot in "${slots[@]}"; do
  exec {fd}>>"$dir/$slot"
  flock -n "$fd" && exec "$@"
  exec {fd}>&-
done
exec {fd}>>"$dir/${slots[RANDOM % ${#slots[@]}]}"
flock "$fd"
exec "$@"
