#!/usr/bin/env bash
# Installs the Debian packages acesso needs to build, run and test, only those missing.
# Usage: scripts/setup.sh [--browser]   (--browser adds what the browser tests need)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make clang-format
  libboost1.81-dev libboost-url1.81-dev
  libtomlplusplus-dev libsodium-dev libsqlite3-dev libncurses-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tmux
)
if [[ "${1:-}" == "--browser" ]]; then
  packages+=(chromium nodejs npm)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(nginx-light)
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang libclang-rt-14-dev)
fi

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
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null 2>&1; then
  echo "acesso: missing packages: ${missing[*]}" >&2
  echo "acesso: install them as root with:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "acesso: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
