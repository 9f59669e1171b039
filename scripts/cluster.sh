#!/usr/bin/env bash
# `make cluster`: on this machine, a throw-away PostgreSQL (scripts/postgres.sh, under
# build/cluster/pg), three acesso instances a, b and c on ports 8891-8893 sharing that database
# and one key file, and HAProxy in front of them on CLUSTER_PORT (default 8888). Each process's
# output goes to build/cluster/<name>.log, each instance's PID to build/cluster/<name>.pid.
# Runs until Ctrl-C or SIGTERM, then stops what it started, and nothing else.
#
# Users stay in the database between runs: the admin password shows only on the run that
# created the database. Remove build/cluster/ to begin again.
# Usage: [CLUSTER_PORT=8888] [CLUSTER_PG_PORT=8894] scripts/cluster.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
# The logs hold the admin password of a first start, the database URL its password.
umask 077
build=${1:-build}
bin=$(realpath -m "$build/acesso")
dir=$(realpath -m "$build/cluster")
port=${CLUSTER_PORT:-8888}
pg_port=${CLUSTER_PG_PORT:-8894}
instances=(a=8891 b=8892 c=8893)

[[ -x "$bin" ]] || { echo "cluster: $bin is missing; run make build" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "cluster: haproxy is missing; run scripts/setup.sh" >&2; exit 1; }
mkdir -p "$dir"
# Closed to others but for the postgres user, who must reach its directory inside.
chmod 711 "$dir"

declare -A pid_of
pg_started=0
stop_all() {
  trap - INT TERM EXIT
  local name
  # HAProxy first, so that no new request reaches an instance that is stopping.
  if [[ -n ${pid_of[haproxy]:-} ]]; then
    kill -TERM "${pid_of[haproxy]}" 2>/dev/null || true
    wait "${pid_of[haproxy]}" 2>/dev/null || true
    unset 'pid_of[haproxy]'
    rm -f "$dir/haproxy.pid"
  fi
  for name in "${!pid_of[@]}"; do kill -TERM "${pid_of[$name]}" 2>/dev/null || true; done
  for name in "${!pid_of[@]}"; do
    # acesso ends every session and exits within moments; one that does not is killed.
    for _ in $(seq 50); do kill -0 "${pid_of[$name]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pid_of[$name]}" 2>/dev/null || true
    wait "${pid_of[$name]}" 2>/dev/null || true
    rm -f "$dir/$name.pid"
  done
  if [[ $pg_started -eq 1 ]]; then scripts/postgres.sh stop "$dir/pg" >/dev/null || true; fi
  echo "cluster: stopped"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 30 s for a line starting with $2 in log $1; fails when process $3 ends first.
wait_for_line() {
  local log=$1 prefix=$2 pid=$3
  for _ in $(seq 300); do
    grep -q "^$prefix" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

echo "cluster: PostgreSQL on 127.0.0.1:$pg_port ($dir/pg)"
pg_started=1
scripts/postgres.sh start "$dir/pg" "$pg_port" >"$dir/postgres.log" 2>&1 || {
  echo "cluster: PostgreSQL did not start; see $dir/postgres.log" >&2
  exit 1
}
install -m 600 "$dir/pg/database.url" "$dir/database.url"
url=$(<"$dir/database.url")

# One after the other: the first start on an empty database creates admin, and the first
# instance writes the shared key file that the others then read.
password=""
for entry in "${instances[@]}"; do
  name=${entry%%=*} instance_port=${entry#*=}
  mkdir -p "$dir/$name"
  log="$dir/$name.log"
  ACESSO_DATABASE=$url "$bin" --dir "$dir/$name" --bind 127.0.0.1 --port "$instance_port" --instance "$name" \
    --key-file "$dir/acesso.key" --trusted-proxy 127.0.0.1 </dev/null >"$log" 2>&1 &
  pid_of[$name]=$!
  echo "${pid_of[$name]}" >"$dir/$name.pid"
  if ! wait_for_line "$log" "HTTP Port: " "${pid_of[$name]}"; then
    echo "cluster: instance $name did not start; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  shown=$(sed -n 's/^Usuário "admin" criado com a senha: \([^ ]*\).*/\1/p' "$log")
  [[ -n $shown ]] && password=$shown
  echo "cluster: instance $name on port $instance_port (PID ${pid_of[$name]}, log $log)"
done

servers=()
for entry in "${instances[@]}"; do servers+=("${entry%%=*}=127.0.0.1:${entry#*=}"); done
deploy/haproxy-config.sh --bind ":$port" "${servers[@]}" >"$dir/haproxy.cfg"
haproxy -db -f "$dir/haproxy.cfg" </dev/null >"$dir/haproxy.log" 2>&1 &
pid_of[haproxy]=$!
echo "${pid_of[haproxy]}" >"$dir/haproxy.pid"
for _ in $(seq 100); do
  kill -0 "${pid_of[haproxy]}" 2>/dev/null || break
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "${pid_of[haproxy]}" 2>/dev/null; then
  echo "cluster: HAProxy did not start; the end of $dir/haproxy.log:" >&2
  tail -n 20 "$dir/haproxy.log" >&2
  exit 1
fi

echo "cluster: HAProxy on port $port (log $dir/haproxy.log)"
echo "cluster: database URL in $dir/database.url"
if [[ -n $password ]]; then
  echo "cluster: user admin, password $password (shown this once)"
else
  echo "cluster: the database has its users already (admin's password showed when it was made)"
fi
echo "cluster: start URL http://127.0.0.1:$port/ ; Ctrl-C stops the cluster"

# Until a signal: an instance that ends (a drained one exits 0) is reported, not restarted.
while [[ ${#pid_of[@]} -gt 0 ]]; do
  status=0
  wait -n -p ended "${pid_of[@]}" || status=$?
  [[ -n ${ended:-} ]] || continue
  for name in "${!pid_of[@]}"; do
    [[ ${pid_of[$name]} == "$ended" ]] || continue
    unset "pid_of[$name]"
    rm -f "$dir/$name.pid"
    echo "cluster: $name exited with status $status"
    [[ $name == haproxy ]] && exit 1
  done
done
