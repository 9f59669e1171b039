#!/usr/bin/env bash
# Replays each fuzz target's regression inputs, then fuzzes it for a set time from its seed
# corpus; fails when a regression input fails or a target finds a crash, a leak or a hang.
# Usage: fuzz/run.sh <fuzz build dir> <seconds per target> [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?fuzz build dir}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(request cookie user_agent definition)

failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  work="$build/fuzz-work/$t"  # grown corpus and crash artifacts, kept between runs
  mkdir -p "$work/corpus" "$work/artifacts"
  log="$work/last.log"

  mapfile -t regressions < <(find "fuzz/regressions/$t" -type f ! -name '.*' 2>/dev/null | sort)
  if [[ ${#regressions[@]} -gt 0 ]]; then
    if ! "$bin" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $t: a regression input fails:" >&2
      tail -n 60 "$log" >&2
      failed+=("$t (regression)")
      continue
    fi
    echo "fuzz: $t: ${#regressions[@]} regression inputs pass"
  fi

  dict=()
  [[ -f "fuzz/dict/$t.dict" ]] && dict=(-dict="fuzz/dict/$t.dict")
  echo "fuzz: $t: fuzzing for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" | sed "s/^/fuzz: $t: /"
  else
    echo "fuzz: $t: FAILED; the report (full log: $log):" >&2
    tail -n 80 "$log" >&2
    echo "fuzz: $t: fix it and keep the input under fuzz/regressions/$t/:" >&2
    ls -t "$work/artifacts" | head -n 3 | sed "s|^|  $work/artifacts/|" >&2
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ok"
