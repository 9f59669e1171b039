#!/usr/bin/env bash
# The tidy stage: clang-tidy, with the checks of .clang-tidy and every finding an error, over
# the tree's own sources, its tests and its benchmarks (not the fuzz targets, which the clang
# build leaves out), from the compile commands of a clang build directory that only needs to
# be configured. run-clang-tidy runs JOBS at once, and each run holds one of the compiler
# slots of `make test` (scripts/job_slot.sh) while there are slots. The log has each file's
# findings, then every distinct finding once and "tidy: N files, N clean, N with findings";
# the exit status is non-zero on any finding.
# Usage: scripts/tidy.sh <build dir> <jobs>
set -uo pipefail
cd "$(dirname "$0")/.."

# run-clang-tidy calls this script in place of clang-tidy for each file: the run waits for a
# slot, and writes no colour codes into the log.
if [[ -n ${ACESSO_TIDY_ONE:-} ]]; then
  args=()
  for arg in "$@"; do [[ $arg == --use-color ]] || args+=("$arg"); done
  exec scripts/job_slot.sh clang-tidy "${args[@]}"
fi

build=${1:?usage: scripts/tidy.sh <build dir> <jobs>}
jobs=${2:?usage: scripts/tidy.sh <build dir> <jobs>}
self="$PWD/scripts/tidy.sh"
out=$(mktemp "${TMPDIR:-/tmp}/acesso-tidy.XXXXXX")
trap 'rm -f "$out"' EXIT

ACESSO_TIDY_ONE=1 run-clang-tidy -quiet -j "$jobs" -p "$build" -clang-tidy-binary "$self" \
  "^$PWD/(platform|auth|pages|host|tests|bench)/.*\.cpp\$" >"$out" 2>&1
status=$?
# One line per file, then its findings; clang's count of what it left unreported (in the
# system headers) says nothing.
awk -v self="$self" -v root="$PWD/" '
  index($0, self " ") == 1 { file = $NF; sub(root, "", file); print "clang-tidy " file; next }
  !/^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/' "$out"

# Each file's output follows the line that ran it, which ends with the file.
read -r files failing < <(awk -v self="$self" '
  index($0, self " ") == 1 { file = $NF; seen[file] = 1; next }
  /^\/[^ ]+:[0-9]+:[0-9]+: (warning|error): / && file != "" { bad[file] = 1 }
  END { n = 0; f = 0; for (x in seen) { n++; if (x in bad) f++ } print n, f }' "$out")
findings=$(grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$out" | sort -u)
echo
if [[ -n "$findings" ]]; then
  echo "tidy: $(wc -l <<<"$findings") distinct findings:"
  echo "${findings//"$PWD/"/}"
fi
echo "tidy: ${files} files, $((files - failing)) clean, ${failing} with findings"
[[ $status -eq 0 && $failing -eq 0 && $files -gt 0 ]]
