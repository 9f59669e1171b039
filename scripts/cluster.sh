#!/usr/bin/env bash
# `make cluster`: on this machine, a throw-away PostgreSQL (scripts/postgres.sh), acesso
# instances a, b, c, ... (one per port of CLUSTER_INSTANCE_PORTS, default 8891-8893) sharing
# that database and one key file, and HAProxy in front of them: HTTP on CLUSTER_PORT (default
# 8888), HTTPS on CLUSTER_TLS_PORT (default 8443) with a self-signed certificate made here.
# Prometheus (Debian's package, our own process, not the system service) on 127.0.0.1:
# CLUSTER_PROMETHEUS_PORT (default 8895) scrapes every second each instance's --metrics
# listener (CLUSTER_METRICS_PORTS, default each instance's port + 10) and HAProxy's exporter
# (127.0.0.1:CLUSTER_HAPROXY_METRICS_PORT, default 8896); its data stays in
# build/cluster/prometheus/ across runs.
# Each process's output goes to build/cluster/<name>.log, each one's PID to
# build/cluster/<name>.pid, this script's to build/cluster/cluster.pid. Every port is checked
# free before anything starts. Runs until Ctrl-C or SIGTERM, then stops what it started, and
# nothing else, and exits 0.
#
# PostgreSQL's data lives in /var/tmp/acesso-cluster-pg-<hash of build/cluster's path>
# (build/cluster/pg links to it), which the postgres user reaches from any clone: a home of
# mode 0700 is closed to it. Users stay in the database between runs: the admin password shows
# only on the run that created the database. Remove build/cluster/ to begin again: the next run
# then removes the database that belonged to it.
# Usage: [CLUSTER_PORT=8888] [CLUSTER_TLS_PORT=8443] [CLUSTER_PG_PORT=8894]
#        [CLUSTER_INSTANCE_PORTS="8891 8892 8893"] [CLUSTER_METRICS_PORTS="8901 8902 8903"]
#        [CLUSTER_HAPROXY_METRICS_PORT=8896] [CLUSTER_PROMETHEUS_PORT=8895]
#        scripts/cluster.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
# The logs hold the admin password of a first start, the database URL its password.
umask 077
build=${1:-build}
bin=$(realpath -m "$build/acesso")
dir=$(realpath -m "$build/cluster")
port=${CLUSTER_PORT:-8888}
tls_port=${CLUSTER_TLS_PORT:-8443}
pg_port=${CLUSTER_PG_PORT:-8894}
read -r -a instance_ports <<<"${CLUSTER_INSTANCE_PORTS:-8891 8892 8893}"
read -r -a metrics_ports <<<"${CLUSTER_METRICS_PORTS:-}"
haproxy_metrics_port=${CLUSTER_HAPROXY_METRICS_PORT:-8896}
prometheus_port=${CLUSTER_PROMETHEUS_PORT:-8895}

die() {
  echo "cluster: $*" >&2
  exit 1
}

[[ -x "$bin" ]] || die "$bin is missing; run make build"
command -v haproxy >/dev/null || die "haproxy is missing; run scripts/setup.sh --cluster"
command -v openssl >/dev/null || die "openssl is missing; run scripts/setup.sh --cluster"
command -v prometheus >/dev/null || die "prometheus is missing; run scripts/setup.sh --cluster"

# Every port the cluster takes, each with what takes it and the name of that process's PID
# file ("" for none), in the order they start.
port_names=() port_numbers=() port_owners=()
add_port() {
  local what=$1 value=$2 variable=$3 owner=${4:-} i
  [[ $value =~ ^[1-9][0-9]{0,4}$ ]] && ((value <= 65535)) ||
    die "$variable: '$value' is not a port (1 to 65535)"
  for i in "${!port_numbers[@]}"; do
    [[ ${port_numbers[i]} != "$value" ]] || die "port $value is given to ${port_names[i]} and $what"
  done
  port_names+=("$what")
  port_numbers+=("$value")
  port_owners+=("$owner")
}
add_port PostgreSQL "$pg_port" CLUSTER_PG_PORT
((${#instance_ports[@]} >= 1 && ${#instance_ports[@]} <= 26)) ||
  die "CLUSTER_INSTANCE_PORTS: 1 to 26 ports, not '${CLUSTER_INSTANCE_PORTS:-}'"
metrics_variable=CLUSTER_METRICS_PORTS
if ((${#metrics_ports[@]} == 0)); then
  metrics_variable="CLUSTER_METRICS_PORTS (each instance's port + 10)"
  for p in "${instance_ports[@]}"; do
    [[ $p =~ ^[0-9]{1,5}$ ]] && metrics_ports+=("$((10#$p + 10))") || metrics_ports+=("?")
  done
fi
((${#metrics_ports[@]} == ${#instance_ports[@]})) ||
  die "CLUSTER_METRICS_PORTS: one port per instance (${#instance_ports[@]})," \
    "not '${CLUSTER_METRICS_PORTS:-}'"
letters=abcdefghijklmnopqrstuvwxyz
instances=()
for i in "${!instance_ports[@]}"; do
  name=${letters:i:1}
  add_port "instance $name" "${instance_ports[i]}" CLUSTER_INSTANCE_PORTS "$name"
  add_port "instance $name (metrics)" "${metrics_ports[i]}" "$metrics_variable" "$name"
  instances+=("$name=${instance_ports[i]}=${metrics_ports[i]}")
done
add_port "HAProxy (HTTP)" "$port" CLUSTER_PORT haproxy
add_port "HAProxy (HTTPS)" "$tls_port" CLUSTER_TLS_PORT haproxy
add_port "HAProxy (metrics)" "$haproxy_metrics_port" CLUSTER_HAPROXY_METRICS_PORT haproxy
add_port Prometheus "$prometheus_port" CLUSTER_PROMETHEUS_PORT prometheus

mkdir -p "$dir"
chmod 700 "$dir"
# One cluster per clone: a second run would stop the first one's database below.
exec 9>"$dir/cluster.lock"
flock -n 9 || die "a cluster of this clone runs already (PID $(cat "$dir/cluster.pid" 2>/dev/null || echo "?"))"

pg_link=$dir/pg
if [[ -d $pg_link && ! -L $pg_link && -f $pg_link/PG_VERSION ]]; then
  # A database made inside build/cluster by an earlier version stays where it is; the postgres
  # user reaches it through build/cluster, as it did then.
  pg_dir=$pg_link
  chmod 711 "$dir"
else
  pg_dir=/var/tmp/acesso-cluster-pg-$(printf '%s' "$dir" | md5sum | cut -c1-12)
  if [[ ! -L $pg_link && -e $pg_dir ]]; then
    # build/cluster/ was removed to begin again: so goes the database that belonged to it.
    scripts/postgres.sh remove "$pg_dir" >>"$dir/postgres.log" 2>&1 ||
      die "could not remove $pg_dir, the database of a removed build/cluster; see $dir/postgres.log"
  fi
  # An empty directory that a start under a closed home left behind.
  [[ -L $pg_link || ! -e $pg_link ]] || rmdir "$pg_link" 2>/dev/null ||
    die "$pg_link is in the way; remove it"
  ln -sfn "$pg_dir" "$pg_link"
fi
# With the lock held, a server running there was left by a run that was killed.
scripts/postgres.sh stop "$pg_dir" >>"$dir/postgres.log" 2>&1 || true

# The IPv4 or IPv6 address of /proc/net/tcp's hex form.
address_text() {
  local hex=$1
  if ((${#hex} == 8)); then
    printf '%d.%d.%d.%d' "0x${hex:6:2}" "0x${hex:4:2}" "0x${hex:2:2}" "0x${hex:0:2}"
  elif [[ $hex == 00000000000000000000000000000000 ]]; then
    echo "[::]"
  elif [[ $hex == 00000000000000000000000001000000 ]]; then
    echo "[::1]"
  else
    echo "an IPv6 address"
  fi
}

# "PORT ADDRESS" for every TCP listener of this network namespace, whoever owns it.
listeners() {
  local file local_address state
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $file ]] || continue
    while read -r _ local_address _ state _; do
      [[ $state == 0A ]] || continue
      echo "$((16#${local_address##*:})) $(address_text "${local_address%:*}")"
    done < <(tail -n +2 "$file")
  done
}

# Any listener on a port stops that bind: on the port of every address, or beside it on one.
mapfile -t taken < <(listeners)
busy=0
for i in "${!port_numbers[@]}"; do
  for entry in "${taken[@]}"; do
    [[ ${entry%% *} == "${port_numbers[i]}" ]] || continue
    hint=""
    name=${port_owners[i]}
    if [[ -n $name && -f $dir/$name.pid ]] && kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null; then
      hint=" (PID $(cat "$dir/$name.pid") of $dir/$name.pid, left by an earlier run?)"
    fi
    echo "cluster: port ${port_numbers[i]} for ${port_names[i]} is in use:" \
      "something listens on ${entry#* }:${port_numbers[i]}$hint" >&2
    busy=1
    break
  done
done
((busy == 0)) || die "nothing was started; free those ports or choose others" \
  "(CLUSTER_PORT, CLUSTER_TLS_PORT, CLUSTER_PG_PORT, CLUSTER_INSTANCE_PORTS=\"...\"," \
  "CLUSTER_METRICS_PORTS=\"...\", CLUSTER_HAPROXY_METRICS_PORT, CLUSTER_PROMETHEUS_PORT)"

declare -A pid_of
pg_started=0
password=""
password_shown=0
# The admin password an instance showed on this run, once: a run that fails after the
# database made admin must not lose it.
show_password() {
  if [[ -n $password && $password_shown -eq 0 ]]; then
    echo "cluster: user admin, password $password (shown this once)"
    password_shown=1
  fi
}
fail() {
  echo "cluster: $*" >&2
  show_password
  exit 1
}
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
  if [[ $pg_started -eq 1 ]]; then scripts/postgres.sh stop "$pg_dir" >/dev/null 9>&- || true; fi
  rm -f "$dir/cluster.pid"
  echo "cluster: stopped"
}
trap stop_all EXIT
# Stopping on request is the way this script ends when all went well.
trap 'exit 0' INT TERM
echo $$ >"$dir/cluster.pid"

# Waits up to $4 seconds (default 30) for a line matching the extended regular expression $2
# in log $1; fails when process $3 ends first.
wait_for_line() {
  local log=$1 pattern=$2 pid=$3 seconds=${4:-30}
  for _ in $(seq $((seconds * 10))); do
    grep -Eq "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# HAProxy's certificate: self-signed ECDSA P-256 for localhost, 127.0.0.1 and ::1, kept across
# runs (a browser's exception for it holds) and made again when it is a day from its end.
tls_cert=$dir/tls-cert.pem tls_pem=$dir/tls.pem
if [[ ! -s $tls_pem ]] || ! openssl x509 -in "$tls_cert" -noout -checkend 86400 >/dev/null 2>&1; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 90 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$dir/tls-key.pem" -out "$tls_cert" >"$dir/openssl.log" 2>&1 ||
    fail "openssl could not make the certificate; see $dir/openssl.log"
  cat "$tls_cert" "$dir/tls-key.pem" >"$tls_pem"
  rm -f "$dir/tls-key.pem"
  echo "cluster: a new self-signed certificate for HTTPS: $tls_cert"
fi

echo "cluster: PostgreSQL on 127.0.0.1:$pg_port ($pg_dir)"
pg_started=1
scripts/postgres.sh start "$pg_dir" "$pg_port" >"$dir/postgres.log" 2>&1 9>&- ||
  fail "PostgreSQL did not start on 127.0.0.1:$pg_port; see $dir/postgres.log"
install -m 600 "$pg_dir/database.url" "$dir/database.url"
url=$(<"$dir/database.url")

# One after the other: the first start on an empty database creates admin, and the first
# instance writes the shared key file that the others then read.
for entry in "${instances[@]}"; do
  IFS== read -r name instance_port metrics_port <<<"$entry"
  mkdir -p "$dir/$name"
  log="$dir/$name.log"
  ACESSO_DATABASE=$url "$bin" --dir "$dir/$name" --bind 127.0.0.1 --port "$instance_port" --instance "$name" \
    --key-file "$dir/acesso.key" --trusted-proxy 127.0.0.1 --metrics "127.0.0.1:$metrics_port" \
    </dev/null >"$log" 2>&1 9>&- &
  pid_of[$name]=$!
  echo "${pid_of[$name]}" >"$dir/$name.pid"
  if ! wait_for_line "$log" "^HTTP Port: " "${pid_of[$name]}"; then
    echo "cluster: instance $name did not start on port $instance_port (every IPv4 address);" \
      "the end of $log:" >&2
    tail -n 20 "$log" >&2
    fail "instance $name did not start"
  fi
  shown=$(sed -n 's/^Usuário "admin" criado com a senha: \([^ ]*\).*/\1/p' "$log")
  [[ -n $shown ]] && password=$shown
  echo "cluster: instance $name on port $instance_port, metrics on 127.0.0.1:$metrics_port" \
    "(PID ${pid_of[$name]}, log $log)"
done

servers=()
for entry in "${instances[@]}"; do
  IFS== read -r name instance_port _ <<<"$entry"
  servers+=("$name=127.0.0.1:$instance_port")
done
deploy/haproxy-config.sh --bind ":$port" --tls-bind ":$tls_port" --tls-cert "$tls_pem" \
  --metrics-bind "127.0.0.1:$haproxy_metrics_port" "${servers[@]}" >"$dir/haproxy.cfg"
haproxy -db -f "$dir/haproxy.cfg" </dev/null >"$dir/haproxy.log" 2>&1 9>&- &
pid_of[haproxy]=$!
echo "${pid_of[haproxy]}" >"$dir/haproxy.pid"
for _ in $(seq 100); do
  kill -0 "${pid_of[haproxy]}" 2>/dev/null || break
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/$haproxy_metrics_port") 2>/dev/null && break
  sleep 0.1
done
if ! kill -0 "${pid_of[haproxy]}" 2>/dev/null; then
  echo "cluster: HAProxy did not start on ports $port, $tls_port and $haproxy_metrics_port;" \
    "the end of $dir/haproxy.log:" >&2
  tail -n 20 "$dir/haproxy.log" >&2
  fail "HAProxy did not start"
fi

# Every target is named: the instances by their --instance name, HAProxy as "haproxy". The
# timeout may not exceed the interval.
{
  echo "# Written by scripts/cluster.sh at each start."
  echo "global:"
  echo "  scrape_interval: 1s"
  echo "  scrape_timeout: 1s"
  echo "scrape_configs:"
  echo "  - job_name: acesso"
  echo "    static_configs:"
  for entry in "${instances[@]}"; do
    IFS== read -r name _ metrics_port <<<"$entry"
    echo "      - targets: [\"127.0.0.1:$metrics_port\"]"
    echo "        labels: {instance: $name}"
  done
  echo "  - job_name: haproxy"
  echo "    static_configs:"
  echo "      - targets: [\"127.0.0.1:$haproxy_metrics_port\"]"
  echo "        labels: {instance: haproxy}"
} >"$dir/prometheus.yml"
mkdir -p "$dir/prometheus"
prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/prometheus" \
  --storage.tsdb.retention.time=7d --web.listen-address="127.0.0.1:$prometheus_port" \
  </dev/null >"$dir/prometheus.log" 2>&1 9>&- &
pid_of[prometheus]=$!
echo "${pid_of[prometheus]}" >"$dir/prometheus.pid"
# Replaying a long earlier run's data can take a while.
if ! wait_for_line "$dir/prometheus.log" 'msg="Server is ready to receive web requests\."' \
  "${pid_of[prometheus]}" 120; then
  echo "cluster: Prometheus did not start on 127.0.0.1:$prometheus_port;" \
    "the end of $dir/prometheus.log:" >&2
  tail -n 20 "$dir/prometheus.log" >&2
  fail "Prometheus did not start"
fi

echo "cluster: HAProxy on port $port (HTTP) and $tls_port (HTTPS), its metrics on" \
  "127.0.0.1:$haproxy_metrics_port (log $dir/haproxy.log)"
echo "cluster: Prometheus on http://127.0.0.1:$prometheus_port/ scraping the instances and" \
  "HAProxy every second (PID ${pid_of[prometheus]}, log $dir/prometheus.log)"
echo "cluster: database URL in $dir/database.url"
if [[ -n $password ]]; then
  show_password
else
  echo "cluster: the database has its users already (admin's password showed when it was made)"
fi
echo "cluster: start URL http://127.0.0.1:$port/ or https://127.0.0.1:$tls_port/" \
  "(certificate $tls_cert); Ctrl-C stops the cluster"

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
