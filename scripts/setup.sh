#!/usr/bin/env bash
# Installs the Debian packages acesso needs to build, run and test, only those missing, and
# the browser tests' npm packages. The console gets one line per step; what the installers
# print goes to build-logs/setup.log, whose end is shown when a step fails.
# Usage: scripts/setup.sh [--browser] [--fuzz] [--clang] [--bench] [--cluster] [--promtool]
#   --browser  Chromium and Node.js, then npm ci in tests/browser
#   --fuzz     clang and its libFuzzer runtime
#   --clang    clang and clang-tidy, for the thread-safety build and the tidy stage
#   --bench    nginx, to compare against
#   --cluster  HAProxy in front of several instances, and Prometheus scraping them (make
#              cluster, the cluster tests)
#   --promtool Prometheus's promtool, which checks a scrape of the metrics (the host tests)
# As a user other than root it only prints the apt-get line to run, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
log=build-logs/setup.log

packages=(
  g++ cmake ninja-build pkg-config make clang-format
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libtomlplusplus-dev libsodium-dev libargon2-dev libsqlite3-dev libncurses-dev libunistring-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql libpq-dev libssl-dev openssl prometheus-cpp-dev
  tmux
)
browser=0
for flag in "$@"; do
  case $flag in
    --browser) browser=1; packages+=(chromium nodejs npm) ;;
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --clang) packages+=(clang clang-tidy) ;;
    --bench) packages+=(nginx-light) ;;
    --cluster) packages+=(haproxy prometheus) ;;
    --promtool) packages+=(prometheus) ;;
    *) echo "setup: unknown option $flag" >&2; exit 2 ;;
  esac
done
read -r -a packages <<<"$(printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ')"

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# nodejs from another repository may already provide npm.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]:-}"

# step <what> <command...>: one console line, the command's output to the log (begun anew by
# the first step of a run).
logged=0
step() {
  local what=$1
  shift
  echo "setup: $what"
  if [[ $logged -eq 0 ]]; then
    mkdir -p "$(dirname "$log")"
    : >"$log"
    logged=1
  fi
  echo "==== $what: $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: FAILED: $what; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: ${#packages[@]} packages installed already"
else
  if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
    echo "acesso: missing packages: ${missing[*]}" >&2
    echo "acesso: install them as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  step "apt-get update" apt-get update
  step "installing ${#missing[@]} packages: ${missing[*]}" \
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ $browser -eq 1 ]]; then
  # playwright-core is pinned to a release that runs on Debian 12's Node.js 18.
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if [[ $major -lt 18 ]]; then
    echo "setup: the browser tests need Node.js 18 or later; node is $(node --version 2>&1)" >&2
    exit 1
  fi
  if ! make -s -q -C tests/browser node_modules/.package-lock.json 2>/dev/null; then
    step "npm ci (browser tests)" make --no-print-directory -C tests/browser \
      node_modules/.package-lock.json
  fi
fi
