#!/usr/bin/env bash
# Replays each fuzz target's regression inputs, then fuzzes it for a set time from its seed
# corpus; fails when a regression input fails or a target finds a crash, a leak or a hang.
# FUZZ_JOBS targets (default 1) run side by side, each for the full time. The last line is
# "fuzz: N passed, N failed", counting targets.
# Usage: [FUZZ_JOBS=n] fuzz/run.sh <fuzz build dir> <seconds per target> [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?fuzz build dir}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(request cookie user_agent definition sealed_cookie database_url)
parallel=${FUZZ_JOBS:-1}

# Fuzzes one target; its messages go to $work/report, its status is its exit status.
fuzz_one() {
  local t=$1 bin="$build/fuzz/fuzz_$1"
  local work="$build/fuzz-work/$t"  # grown corpus and crash artifacts, kept between runs
  mkdir -p "$work/corpus" "$work/artifacts"
  local log="$work/last.log"

  local regressions dict=()
  mapfile -t regressions < <(find "fuzz/regressions/$t" -type f ! -name '.*' 2>/dev/null | sort)
  if [[ ${#regressions[@]} -gt 0 ]]; then
    if ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $t: a regression input fails:"
      tail -n 60 "$log"
      return 1
    fi
    echo "fuzz: $t: ${#regressions[@]} regression inputs pass"
  fi

  [[ -f "fuzz/dict/$t.dict" ]] && dict=(-dict="fuzz/dict/$t.dict")
  echo "fuzz: $t: fuzzing for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" | sed "s/^/fuzz: $t: /"
    echo "fuzz: $t: ok"
  else
    echo "fuzz: $t: FAILED; the report (full log: $log):"
    tail -n 80 "$log"
    echo "fuzz: $t: fix it and keep the input under fuzz/regressions/$t/:"
    ls -t "$work/artifacts" | head -n 3 | sed "s|^|  $work/artifacts/|"
    return 1
  fi
}

running=0
for t in "${targets[@]}"; do
  if [[ $running -ge $parallel ]]; then
    wait -n
    running=$((running - 1))
  fi
  mkdir -p "$build/fuzz-work/$t"
  rm -f "$build/fuzz-work/$t/status"
  { fuzz_one "$t" >"$build/fuzz-work/$t/report" 2>&1; echo $? >"$build/fuzz-work/$t/status"; } &
  running=$((running + 1))
done

# Reports in the order of the targets, once all have finished.
wait
failed=()
for t in "${targets[@]}"; do
  cat "$build/fuzz-work/$t/report"
  [[ $(cat "$build/fuzz-work/$t/status" 2>/dev/null) == 0 ]] || failed+=("$t")
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failed: ${failed[*]}" >&2
fi
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
