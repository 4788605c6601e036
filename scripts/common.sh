# shellcheck shell=bash
# Shared by scripts/test and scripts/run.

# The CPython 3.12 interpreter whose headers build _glowdrive (CK_PYTHON overrides).
find_python312() {
  if [ -n "${CK_PYTHON:-}" ]; then echo "$CK_PYTHON"; return; fi
  local p
  for p in /root/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12 \
           "$(command -v python3.12 2>/dev/null)"; do
    [[ -n $p && -x $p ]] || continue
    "$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null && { echo "$p"; return; }
  done
}

# configure_build DIR [cmake args...]
configure_build() {
  local dir=$1; shift
  local py; py=$(find_python312 || true)
  local pyargs=(-DCK_GLOWDRIVE=OFF)
  if [ -n "$py" ]; then
    pyargs=(-DCK_GLOWDRIVE=ON "-DPython3_EXECUTABLE=$py")
  else
    echo "warning: no CPython 3.12 found; _glowdrive is not built (set CK_PYTHON)" >&2
  fi
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${pyargs[@]}" "$@" >/dev/null
}
