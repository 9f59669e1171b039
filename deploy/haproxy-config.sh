#!/usr/bin/env bash
# Writes an HAProxy (2.6) configuration for acesso instances to standard output: new visits
# balanced by leastconn among the ready instances, every request whose posted form names a
# session sent to the instance its ID names, and the visitors of an instance that is gone
# sent to a live one, which answers its time-out page.
#
# Why it is built this way:
# - The session ID travels in the posted body, so the body is buffered before the routing
#   decision (http-buffer-request); its part before the first "." names the instance.
# - A draining instance answers 503 on /iwres/ready, which marks it down, yet its live
#   sessions must still reach it: "option persist" keeps use-server on a down server.
# - A dead instance refuses the connection, or dies with a request on it: the request goes
#   again, to another server (retry-on, redispatch on every retry). acesso answers an ID it
#   does not know with its time-out page, so the visitor never sees a 502 or 503 of HAProxy
#   while an instance lives. A new visit that a draining or full instance refuses with its
#   own 503 goes again to another too: nothing was done for it.
# - acesso closes every connection after its answer: no keep-alive toward it.
# - Each front end says how the visitor came (X-Forwarded-Proto, replacing what a client
#   sent): acesso believes it from HAProxy's address, and over HTTPS marks its cookies
#   Secure, sends HSTS and takes https:// as its own origin.
# - The HTTPS front end ends TLS here (1.2 and 1.3, forward-secret ciphers only, no session
#   tickets: HAProxy never rotates their key, so resumption goes through its session cache).
# - HAProxy's own metrics (its Prometheus exporter) have a front end of their own
#   (--metrics-bind), meant for a loopback or private address and never logged: on the
#   visitors' front ends /metrics is a path of acesso's like any other. A port shared with
#   them would be shared silently (HAProxy binds with SO_REUSEPORT), so it is refused.
#
# Usage: deploy/haproxy-config.sh [options] NAME=HOST:PORT...
#   --bind ADDR:PORT    where HAProxy listens (default :8888, every IPv4 address)
#   --tls-bind ADDR:PORT  where it also listens for HTTPS (default: nowhere)
#   --tls-cert FILE     the HTTPS front end's certificate chain and key, PEM in one file
#   --metrics-bind ADDR:PORT  where HAProxy serves its own metrics on /metrics, for
#                       Prometheus (default: nowhere); a port of its own
#   --check-ms N        health check interval in milliseconds (default 1000)
#   --fall N, --rise N  failed or passed checks that change a server's state (default 2, 2)
#   --timeout-ms N      how long a request may take to come in, as acesso's own (default 30000)
#   --errors-only       log only the requests that failed, not every one
# NAME is the instance's --instance name: 1 to 16 of a-z and 0-9.
set -euo pipefail

usage() {
  sed -n '/^# Usage:/,/^# NAME/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

bind=":8888" tls_bind="" tls_cert="" metrics_bind="" dontlog="" check_ms=1000 fall=2 rise=2 timeout_ms=30000
servers=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --bind) bind=${2:?}; shift 2 ;;
    --tls-bind) tls_bind=${2:?}; shift 2 ;;
    --tls-cert) tls_cert=${2:?}; shift 2 ;;
    --metrics-bind) metrics_bind=${2:?}; shift 2 ;;
    --check-ms) check_ms=${2:?}; shift 2 ;;
    --fall) fall=${2:?}; shift 2 ;;
    --rise) rise=${2:?}; shift 2 ;;
    --timeout-ms) timeout_ms=${2:?}; shift 2 ;;
    --errors-only) dontlog=$'\n    option dontlog-normal'; shift ;;
    -h | --help) usage ;;
    -*) echo "haproxy-config: unknown option $1" >&2; usage ;;
    *) servers+=("$1"); shift ;;
  esac
done
[[ ${#servers[@]} -gt 0 ]] || usage
if [[ -n $tls_bind && -z $tls_cert ]] || [[ -z $tls_bind && -n $tls_cert ]]; then
  echo "haproxy-config: --tls-bind and --tls-cert go together" >&2
  exit 2
fi
case $tls_cert in
  *'"'* | *'\'* | *[[:cntrl:]]*)
    echo "haproxy-config: --tls-cert cannot hold a quote, a backslash or a control character" >&2
    exit 2
    ;;
esac
if [[ -n $metrics_bind ]]; then
  for front in "$bind" "$tls_bind"; do
    if [[ -n $front && ${front##*:} == "${metrics_bind##*:}" ]]; then
      echo "haproxy-config: --metrics-bind $metrics_bind shares its port with $front" >&2
      exit 2
    fi
  done
fi
for n in "$check_ms" "$fall" "$rise" "$timeout_ms"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "haproxy-config: not a positive number: $n" >&2; exit 2; }
done

metrics_frontend=""
if [[ -n $metrics_bind ]]; then
  metrics_frontend=$(cat <<EOF

frontend metrics
    bind ${metrics_bind}
    http-request set-log-level silent
    http-request use-service prometheus-exporter if { path /metrics }
    http-request return status 404 content-type text/plain string "only /metrics here\\n"
EOF
)$'\n'
fi

declare -A seen
for s in "${servers[@]}"; do
  if [[ ! $s =~ ^([a-z0-9]{1,16})=([^=:[:space:]]+):([0-9]+)$ ]]; then
    echo "haproxy-config: not NAME=HOST:PORT: $s" >&2
    exit 2
  fi
  name=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]}
  if [[ $port -lt 1 || $port -gt 65535 ]]; then
    echo "haproxy-config: not a port: $port" >&2
    exit 2
  fi
  if [[ -n ${seen[$name]:-} ]]; then
    echo "haproxy-config: instance $name named twice" >&2
    exit 2
  fi
  seen[$name]=1
done

tls_global="" tls_frontend=""
if [[ -n $tls_bind ]]; then
  tls_global=$(cat <<EOF

    # TLS 1.2 and 1.3 with forward secrecy only ("intermediate" guidance).
    ssl-default-bind-ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256
    ssl-default-bind-ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305
    ssl-default-bind-options ssl-min-ver TLSv1.2 no-tls-tickets
EOF
)
  tls_frontend=$(cat <<EOF

frontend acesso_tls
    bind ${tls_bind} ssl crt "${tls_cert}" alpn http/1.1
    option http-buffer-request
    http-request del-header X-Forwarded-For
    http-request set-header X-Forwarded-Proto https
    default_backend acesso
EOF
)$'\n'
fi

cat <<EOF
# acesso behind HAProxy, written by deploy/haproxy-config.sh${tls_bind:+ --tls-bind $tls_bind --tls-cert $tls_cert}${metrics_bind:+ --metrics-bind $metrics_bind} ${servers[*]}
# Run the script again rather than editing this file.

global
    log stdout format raw local0
    # No maxconn: HAProxy derives it from the open-file limit it is given.${tls_global}

defaults
    mode http
    log global
    # Client, server, status, termination state, retries, the instance the session ID names.
    log-format "%ci %b/%s %ST %tsc %rc %[var(txn.instance)] %HM %HP"
    option dontlognull${dontlog}
    timeout connect 5s
    timeout client ${timeout_ms}ms
    timeout http-request ${timeout_ms}ms
    # A login waits for its turn at the password hashing.
    timeout server 60s
    timeout queue 30s
    timeout check 2s

frontend acesso
    bind ${bind}
    option http-buffer-request
    # The last X-Forwarded-For address is the visitor's: what a client sent is not kept.
    http-request del-header X-Forwarded-For
    # How the visitor came, for acesso's cookies, HSTS and origin check; a client's is replaced.
    http-request set-header X-Forwarded-Proto http
    default_backend acesso
${tls_frontend}${metrics_frontend}
backend acesso
    balance leastconn
    option http-server-close
    option forwardfor
    option persist
    option redispatch 1
    retries 2
    retry-on conn-failure empty-response 503
    option httpchk
    http-check send meth GET uri /iwres/ready ver HTTP/1.1 hdr Host acesso
    http-check expect status 200
    http-request set-var(txn.instance) req.body_param(IW_SessionID_),field(1,.) if { method POST }
    use-server %[var(txn.instance)] if { var(txn.instance) -m found }
    default-server check inter ${check_ms}ms fall ${fall} rise ${rise}
EOF
for s in "${servers[@]}"; do
  echo "    server ${s%%=*} ${s#*=}"
done
