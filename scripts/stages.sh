#!/usr/bin/env bash
# `make test`: installs what is missing, then runs every stage, each as soon as the stage it
# needs has passed, side by side: the five builds and clang-tidy share JOBS compiler slots
# (scripts/job_slot.sh), the tests and the fuzzers run beside the builds still going. Every
# stage runs even when another fails; a stage whose build failed is skipped. Each stage's
# output goes to $LOGS/<stage>.log; the end shows the tail of each failed stage's log, one
# table of the stages and, as the last line, "N passed, N failed" over all of them.
#
# What is counted: a build is one (it passed or failed); a ctest stage counts its tests; the
# fuzz stage counts its targets; the browser stage counts node's tests; the tidy stage counts
# its files (clean or with findings). A stage that fails without saying how many of its parts
# failed counts as one failure, and a skipped stage counts nothing (its build's failure is
# already counted).
#
# The load tests (RUN_SERIAL in ctest) run one at a time in a ctest run of their own, beside
# the other stages: they bound no latency, so what runs beside them only makes them slower.
# A stage marked "+*" in the table would wait until every other stage has ended.
#
# Builds come in tiers by how long the stages after them take: tier 1 (the ASan build, whose
# tests take longest, and the fuzz build, whose targets then fuzz for 60 s) uses every slot;
# while a tier-1 build is unfinished, tier 2 (TSan, release) keeps to half of the slots, and
# while any tier-1 or tier-2 build is, tier 3 (the thread-safety build and clang-tidy, which
# nothing follows) keeps to a quarter.
#
# Usage (from the Makefile): JOBS=<n> LOGS=<dir> MAKE=<make> scripts/stages.sh
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
logs=${LOGS:-build-logs}
make_cmd=${MAKE:-make}

# name | the stage it needs to have passed (and, after a "+", "*": once every other stage has
# ended) | how its log is counted | build tier | the make target
stage_table=(
  "asan-build||build|1|asan-build"
  "fuzz-build||build|1|fuzz-build"
  "tsan-build||build|2|tsan-build"
  "release-build||build|2|release-build"
  "thread-safety||build|3|thread-safety-build"
  "tidy||tidy|3|run-tidy"
  "unit-tests|asan-build|ctest||run-unit-tests"
  "load-tests|asan-build|ctest||run-load-tests"
  "fuzz-ci|fuzz-build|fuzz||run-fuzz-ci"
  "tsan-tests|tsan-build|ctest||run-tsan-tests"
  "browser-tests|release-build|node||run-browser-tests"
  "cluster-tests|release-build|ctest||run-cluster-tests"
)

declare -A need last kind tier target result passed failed seconds
order=()
for row in "${stage_table[@]}"; do
  IFS='|' read -r name dep how level tgt <<<"$row"
  order+=("$name")
  need[$name]=${dep%+\*} kind[$name]=$how tier[$name]=$level target[$name]=$tgt
  [[ $dep == *+\* ]] && last[$name]=1
done

# True when every stage but $1 has ended.
others_ended() {
  local name
  for name in "${order[@]}"; do
    [[ $name == "$1" || -n ${result[$name]:-} ]] || return 1
  done
}

mkdir -p "$logs"
rm -f "$logs"/*.log.prev
for f in "$logs"/*.log; do [[ -e "$f" && "$f" != "$logs/setup.log" ]] && mv "$f" "$f.prev"; done

slots=$(mktemp -d "${TMPDIR:-/tmp}/acesso-slots.XXXXXX")
for ((i = 0; i < jobs; ++i)); do : >"$slots/$i"; done
export ACESSO_JOB_SLOTS=$slots
declare -A pid_of started_at
cleanup() {
  local p
  for p in "${pid_of[@]}"; do kill -- "$p" 2>/dev/null; done
  rm -rf "$slots"
}
trap 'cleanup; exit 130' INT TERM
trap 'rm -rf "$slots"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", b - a + 0.5 }'; }
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# Sets passed[$1] and failed[$1] from the stage's log and exit status $2.
count() {
  local name=$1 status=$2 log="$logs/$1.log" p=0 f=0 line total
  case ${kind[$name]} in
    build) if [[ $status -eq 0 ]]; then p=1; else f=1; fi ;;
    ctest)
      line=$(grep -E 'tests? passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
      if [[ -n "$line" ]]; then
        f=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
        total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
        p=$((total - f))
      fi ;;
    fuzz)
      line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
      if [[ -n "$line" ]]; then
        p=$(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$line")
        f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
      fi ;;
    node)
      # The tap reporter writes "# pass N", the default reporter "ℹ pass N".
      p=$(grep -E '^(# |ℹ )pass [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$')
      f=$(grep -E '^(# |ℹ )(fail|cancelled) [0-9]+' "$log" | grep -oE '[0-9]+$' |
          awk '{ s += $1 } END { print s + 0 }')
      p=${p:-0} ;;
    tidy)
      line=$(grep -E '^tidy: [0-9]+ files, [0-9]+ clean, [0-9]+ with findings' "$log" | tail -n 1)
      if [[ -n "$line" ]]; then
        p=$(sed -E 's/.* ([0-9]+) clean.*/\1/' <<<"$line")
        f=$(sed -E 's/.* ([0-9]+) with findings.*/\1/' <<<"$line")
      fi ;;
  esac
  [[ $status -ne 0 && $f -eq 0 ]] && f=1
  [[ $status -eq 0 && $((p + f)) -eq 0 ]] && f=1  # a stage that ran nothing has not passed
  passed[$name]=$p failed[$name]=$f
}

start() {
  local name=$1
  started_at[$name]=$(now)
  echo "stage: ${name} started"
  ACESSO_JOB_SLOT_TIER=${tier[$name]} "$make_cmd" --no-print-directory "${target[$name]}" \
    JOBS="$jobs" >"$logs/$name.log" 2>&1 &
  pid_of[$name]=$!
}

# Writes the slot limits of tiers 2 and 3 while a build of a tier above is unfinished.
limit_tiers() {
  local name unfinished=9
  for name in "${order[@]}"; do
    [[ -n ${tier[$name]} && -z ${result[$name]:-} && ${tier[$name]} -lt $unfinished ]] &&
      unfinished=${tier[$name]}
  done
  if [[ $unfinished -lt 2 ]]; then echo $((jobs / 2 > 0 ? jobs / 2 : 1)) >"$slots/limit-2"
  else rm -f "$slots/limit-2"; fi
  if [[ $unfinished -lt 3 ]]; then echo $((jobs / 4 > 0 ? jobs / 4 : 1)) >"$slots/limit-3"
  else rm -f "$slots/limit-3"; fi
}

# Setup first: nothing runs without the packages.
setup_began=$(now)
"$make_cmd" --no-print-directory setup-test
setup_status=$?
setup_seconds=$(elapsed "$setup_began" "$(now)")

waiting=("${order[@]}")
if [[ $setup_status -ne 0 ]]; then
  for name in "${order[@]}"; do result[$name]=skipped; done
  waiting=()
fi
began=$(now)
while :; do
  limit_tiers
  still=()
  for name in "${waiting[@]}"; do
    dep=${need[$name]}
    if [[ -n ${last[$name]:-} ]] && ! others_ended "$name"; then
      still+=("$name")
    elif [[ -z "$dep" || ${result[$dep]:-} == ok ]]; then
      start "$name"
    elif [[ -n ${result[$dep]:-} ]]; then
      result[$name]=skipped
      echo "stage: ${name} skipped (${dep} failed)"
    else
      still+=("$name")
    fi
  done
  waiting=("${still[@]}")
  [[ ${#pid_of[@]} -eq 0 ]] && break
  wait -n -p done_pid "${pid_of[@]}"
  status=$?
  for name in "${!pid_of[@]}"; do
    [[ ${pid_of[$name]} == "$done_pid" ]] || continue
    unset "pid_of[$name]"
    seconds[$name]=$(elapsed "${started_at[$name]}" "$(now)")
    count "$name" "$status"
    result[$name]=FAILED
    [[ $status -eq 0 && ${failed[$name]} -eq 0 ]] && result[$name]=ok
    echo "stage: ${name} ${result[$name]} ($(clock "${seconds[$name]}"))"
  done
done
wall=$(elapsed "$began" "$(now)")

for name in "${order[@]}"; do
  [[ ${result[$name]} == FAILED ]] || continue
  log="$logs/$name.log"
  echo
  echo "==== ${name} FAILED: the end of ${log} ===="
  if [[ ${kind[$name]} == ctest ]] && grep -q 'The following tests FAILED' "$log"; then
    # ctest's list of failures, after the output of each failed test (--output-on-failure).
    grep -B 60 -A 1000 -m 1 'tests passed, ' "$log" | tail -n 120
  else
    tail -n 60 "$log"
  fi
done

total_passed=0 total_failed=0
[[ $setup_status -eq 0 ]] && total_passed=1 || total_failed=1
echo
printf '%-14s %-8s %7s %7s %7s  %s\n' stage result passed failed time log
setup_result=FAILED
[[ $setup_status -eq 0 ]] && setup_result=ok
printf '%-14s %-8s %7s %7s %7s  %s\n' setup "$setup_result" "$((1 - total_failed))" \
  "$total_failed" "$(clock "$setup_seconds")" "$logs/setup.log"
for name in "${order[@]}"; do
  if [[ ${result[$name]} == skipped ]]; then
    printf '%-14s %-8s %7s %7s %7s  %s\n' "$name" skipped - - - -
    continue
  fi
  printf '%-14s %-8s %7d %7d %7s  %s\n' "$name" "${result[$name]}" "${passed[$name]}" \
    "${failed[$name]}" "$(clock "${seconds[$name]}")" "$logs/$name.log"
  total_passed=$((total_passed + passed[$name]))
  total_failed=$((total_failed + failed[$name]))
done
echo "stages took $(clock "$wall") after setup, with JOBS=${jobs} on $(nproc) CPUs"
echo "${total_passed} passed, ${total_failed} failed"
[[ $total_failed -eq 0 ]]
