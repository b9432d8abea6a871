#!/usr/bin/env bash
# Idempotent set-up of a fresh machine: the Debian packages the build and the
# tests need (installed only when missing) and the Python 3.12 virtual
# environment .venv with the pinned requirements. A second run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  ocl-icd-libopencl1 pocl-opencl-icd opencl-headers
  clang libclang-rt-14-dev libomp-14-dev
  strace
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Find a Python 3.12 interpreter: $PYTHON, then pyenv's 3.12, then python3.12 on PATH.
is_312() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' 2>/dev/null; }
find_python() {
  local c
  for c in "${PYTHON:-}" \
           "$( (pyenv prefix 3.12 2>/dev/null || true) | head -n1)/bin/python3.12" \
           $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r) \
           "$(command -v python3.12 || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && is_312 "$c"; then echo "$c"; return 0; fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! is_312 .venv/bin/python; then
  if ! PY=$(find_python); then
    echo "setup: no Python 3.12 interpreter found (tried \$PYTHON, pyenv's 3.12 and python3.12 on PATH)." >&2
    echo "setup: install Python 3.12 (for example 'pyenv install 3.12') and run again." >&2
    exit 1
  fi
  echo "setup: creating .venv from $PY"
  rm -rf .venv
  "$PY" -m venv .venv
fi

STAMP=.venv/.requirements.stamp
if [ ! -f "$STAMP" ] || ! cmp -s requirements.txt "$STAMP"; then
  echo "setup: installing Python requirements into .venv"
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  cp requirements.txt "$STAMP"
fi
