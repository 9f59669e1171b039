#!/usr/bin/env bash
# A throw-away PostgreSQL server in a directory of its own, for tests and local clusters.
# Usage:
#   scripts/postgres.sh start DIR PORT   PORT 0 picks a free port (kept across restarts of DIR)
#   scripts/postgres.sh stop DIR
#   scripts/postgres.sh remove DIR       stop, then delete DIR and the cluster in it
# start creates the cluster when DIR is empty or missing, listens on 127.0.0.1:PORT and on a
# socket in DIR, makes the role and database "acesso" (random password, scram-sha-256) and
# writes the connection URI to DIR/database.url (mode 0600). It prints no secret and fails
# when the server is not up within 30 s. stop is a fast shutdown, bounded, and does nothing
# when no server runs in DIR. PostgreSQL refuses to run as root, so under root the server and
# its tools run as the postgres system user, which then owns DIR.
set -euo pipefail

readonly kStartSeconds=30
readonly kStopSeconds=20
readonly kRole=acesso
readonly kDatabase=acesso

die() {
  echo "postgres: $*" >&2
  exit 1
}

usage() {
  echo "usage: $0 start DIR PORT | stop DIR | remove DIR" >&2
  exit 2
}

pg_bin() {
  local candidate
  for candidate in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
    if [[ -x $candidate/pg_ctl ]]; then
      echo "$candidate"
      return
    fi
  done
  die "no PostgreSQL server found under /usr/lib/postgresql; run scripts/setup.sh"
}

# Runs a command as the owner of the cluster: the postgres system user under root, else the
# caller.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local port tries
  for ((tries = 0; tries < 50; tries++)); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "no free port found"
}

# The password of an earlier start, from its database.url, so that a restarted server keeps
# the URL its clients hold.
saved_field() {
  local url_file=$1 field=$2 url
  [[ -r $url_file ]] || return 0
  url=$(<"$url_file")
  if [[ $url =~ ^postgresql://[^:@/]+:([^@/]+)@127\.0\.0\.1:([0-9]+)/ ]]; then
    case $field in
      password) echo "${BASH_REMATCH[1]}" ;;
      port) echo "${BASH_REMATCH[2]}" ;;
    esac
  fi
}

# The listening settings, which the cluster's postgresql.conf includes.
write_settings() {
  local quoted_dir=${dir//\'/\'\'}
  printf "listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n%s\n" \
    "$1" "$quoted_dir" "unix_socket_permissions = 0700" |
    as_owner tee "$dir/acesso.conf" >/dev/null
}

is_running() {
  (cd / && as_owner "$bin/pg_ctl" -D "$dir" status >/dev/null 2>&1)
}

start() {
  local requested_port=$1
  [[ $requested_port =~ ^[0-9]+$ ]] && ((requested_port <= 65535)) ||
    die "PORT must be 0 to 65535, not '$requested_port'"
  # Checked before anything is changed: DIR may be a predictable path in a shared /tmp.
  if [[ -e $dir ]]; then
    [[ -d $dir ]] || die "$dir is not a directory"
    local owner
    owner=$(stat -c %U "$dir")
    [[ $owner == "$(id -un)" || ($(id -u) -eq 0 && $owner == postgres) ]] ||
      die "$dir belongs to $owner; refusing to use it"
    [[ -f $dir/PG_VERSION || -z $(ls -A "$dir") ]] ||
      die "$dir is neither empty nor a PostgreSQL cluster"
  fi
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    getent passwd postgres >/dev/null || die "no postgres system user; run scripts/setup.sh"
    chown postgres: "$dir"
    as_owner test -x "$dir" || die "the postgres user cannot reach $dir (a parent directory is closed to it)"
  fi
  chmod 0700 "$dir"

  if [[ ! -f $dir/PG_VERSION ]]; then
    local output
    if ! output=$(cd / && as_owner timeout 120 "$bin/initdb" -D "$dir" --no-locale -E UTF8 \
      --auth-local=peer --auth-host=scram-sha-256 --no-sync 2>&1); then
      echo "$output" | tail -n 20 >&2
      die "initdb failed in $dir"
    fi
    echo "include_if_exists = 'acesso.conf'" | as_owner tee -a "$dir/postgresql.conf" >/dev/null
  fi

  local url_file=$dir/database.url port password
  if is_running; then
    port=$(saved_field "$url_file" port)
    [[ -n $port ]] || die "a server runs in $dir but $url_file is missing; stop it first"
  else
    port=$requested_port
    if ((port == 0)); then
      port=$(saved_field "$url_file" port)
      if [[ -z $port ]] || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        port=$(free_port)
      fi
    fi
    # A port picked free may be taken before the server binds it: then another one, twice.
    local attempt
    for attempt in 1 2 3; do
      write_settings "$port"
      if (cd / && as_owner timeout $((kStartSeconds + 5)) "$bin/pg_ctl" -D "$dir" \
        -l "$dir/server.log" -w -t "$kStartSeconds" start >/dev/null); then
        break
      fi
      as_owner "$bin/pg_ctl" -D "$dir" -m immediate -w -t 5 stop >/dev/null 2>&1 || true
      if ((requested_port != 0 || attempt == 3)) ||
        ! grep -q "could not bind\|could not create any TCP/IP sockets" "$dir/server.log"; then
        echo "postgres: the server in $dir did not start (bound: ${kStartSeconds} s); the end of" \
          "$dir/server.log:" >&2
        tail -n 20 "$dir/server.log" >&2 2>/dev/null || true
        exit 1
      fi
      port=$(free_port)
    done
  fi

  password=$(saved_field "$url_file" password)
  [[ -n $password ]] || password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  # The password travels on psql's standard input, never on a command line, and the
  # statements that carry it are kept out of the server log.
  (cd / && as_owner timeout 20 "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" \
    -d postgres >/dev/null) <<SQL || die "could not create the role and database $kDatabase"
SET log_statement = 'none';
SET log_min_error_statement = 'panic';
SELECT 'CREATE ROLE $kRole' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$kRole')
\gexec
\set password '$password'
ALTER ROLE $kRole WITH LOGIN PASSWORD :'password';
SELECT 'CREATE DATABASE $kDatabase OWNER $kRole ENCODING ''UTF8'' TEMPLATE template0'
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$kDatabase')
\gexec
SQL
  (
    umask 077
    echo "postgresql://$kRole:$password@127.0.0.1:$port/$kDatabase" >"$url_file.tmp"
    mv -f "$url_file.tmp" "$url_file"
  )
  echo "postgres: up on 127.0.0.1:$port (socket in $dir); the URL is in $url_file"
}

stop() {
  [[ -d $dir ]] || {
    echo "postgres: no server in $dir"
    return
  }
  if ! is_running; then
    echo "postgres: no server running in $dir"
    return
  fi
  if (cd / && as_owner timeout $((kStopSeconds + 5)) "$bin/pg_ctl" -D "$dir" -m fast -w \
    -t "$kStopSeconds" stop >/dev/null 2>&1); then
    echo "postgres: stopped the server in $dir"
    return
  fi
  # A fast shutdown that hangs: end it without the checkpoint.
  (cd / && as_owner "$bin/pg_ctl" -D "$dir" -m immediate -w -t 5 stop >/dev/null 2>&1) ||
    die "could not stop the server in $dir"
  echo "postgres: stopped the server in $dir (immediate)"
}

# Deletes DIR after stopping its server, only when it holds a cluster or nothing at all.
remove() {
  stop
  [[ -d $dir ]] || return 0
  [[ -f $dir/PG_VERSION || -z $(ls -A "$dir") ]] ||
    die "$dir holds no PostgreSQL cluster; left as it is"
  rm -rf -- "$dir"
  echo "postgres: removed $dir"
}

[[ $# -ge 2 ]] || usage
command=$1
[[ ! -L $2 ]] || die "$2 is a symbolic link; give the directory itself"
dir=$(realpath -m -- "$2")
bin=$(pg_bin)
case $command in
  start)
    [[ $# -eq 3 ]] || usage
    start "$3"
    ;;
  stop)
    [[ $# -eq 2 ]] || usage
    stop
    ;;
  remove)
    [[ $# -eq 2 ]] || usage
    remove
    ;;
  *) usage ;;
esac
