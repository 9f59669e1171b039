#!/usr/bin/env bash
# Runs the benchmarks of a release build: acesso against nginx on loopback, acesso's memory
# per session and per page pass, then the micro-benchmarks. Results go to BUILD_DIR/bench/.
# With 8 CPUs or more the servers run on four of them and the driver on the rest (taskset);
# on a smaller machine all share, and the report says so. A benchmark reports: a missed
# target never makes this fail, only a bench that could not run.
# Usage: bench/run.sh BUILD_DIR [acesso_bench options, e.g. --rounds 3 --seconds 2]
set -euo pipefail
build=$(realpath "${1:?usage: bench/run.sh BUILD_DIR [acesso_bench options]}")
shift
bin="$build/bench"

read -r server_cpus driver_cpus < <("$bin/acesso_bench" --cpu-split) || true
pin=()
if [[ -n "${driver_cpus:-}" ]]; then
  pin=(taskset -c "$driver_cpus")
else
  server_cpus=""
fi

status=0
"${pin[@]}" "$bin/acesso_bench" --acesso "$build/acesso" --server-cpus "$server_cpus" \
  --out "$bin" "$@" || status=$?

# acesso behind HAProxy: it places its processes on CPUs of its own choosing.
echo
"$bin/acesso_cluster_bench" --acesso "$build/acesso" --out "$bin" || status=$?

echo
echo "micro-benchmarks"
"${pin[@]}" "$bin/acesso_micro" --benchmark_min_time=0.2 \
  --benchmark_out="$bin/micro-latest.json" --benchmark_out_format=json || status=$?
exit "$status"
