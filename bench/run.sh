#!/usr/bin/env bash
# Runs the benchmarks of a release build: first acesso behind HAProxy with PostgreSQL (the
# cluster bench, which places its processes on CPUs of its own choosing and has stopped them all
# when it ends), then acesso against nginx on loopback, acesso's memory per session and per page
# pass, reported in one table with the cluster's figures, then the micro-benchmarks. Results go
# to BUILD_DIR/bench/. With 8 CPUs or more acesso_bench runs the servers on four of them and
# the driver on the rest (taskset); on a smaller machine all share, and the report says so. A
# benchmark reports: a missed target never makes this fail, only a bench that could not run.
# CLUSTER_BENCH=off leaves the cluster bench out; CLUSTER_BENCH_ARGS go to it (e.g. "--rounds 1
# --attack-seconds 10": its guesser run, like acesso_bench's, counts that long after 2 s of attack).
# Usage: bench/run.sh BUILD_DIR [acesso_bench options, e.g. --rounds 3 --seconds 2]
set -euo pipefail
build=$(realpath "${1:?usage: bench/run.sh BUILD_DIR [acesso_bench options]}")
shift
bin="$build/bench"

status=0
# A file left by an earlier run must not pass for this run's figures.
cluster_json="$bin/cluster-latest.json"
rm -f "$cluster_json"
if [[ "${CLUSTER_BENCH:-on}" != off ]]; then
  read -r -a cluster_args <<<"${CLUSTER_BENCH_ARGS:-}"
  "$bin/acesso_cluster_bench" --acesso "$build/acesso" --out "$bin" "${cluster_args[@]}" ||
    status=$?
  echo
fi

read -r server_cpus driver_cpus < <("$bin/acesso_bench" --cpu-split) || true
pin=()
if [[ -n "${driver_cpus:-}" ]]; then
  pin=(taskset -c "$driver_cpus")
else
  server_cpus=""
fi

"${pin[@]}" "$bin/acesso_bench" --acesso "$build/acesso" --server-cpus "$server_cpus" \
  --out "$bin" --cluster "$cluster_json" "$@" || status=$?

echo
echo "micro-benchmarks"
"${pin[@]}" "$bin/acesso_micro" --benchmark_min_time=0.2 \
  --benchmark_out="$bin/micro-latest.json" --benchmark_out_format=json || status=$?
exit "$status"
