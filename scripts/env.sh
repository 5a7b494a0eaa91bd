# shellcheck shell=bash
# Source this file (". scripts/env.sh"): it finds a working Python 3.13,
# makes or reuses the project venv (.venv) and installs requirements-dev.txt
# into it when that file changed. Exports:
#   TRESK_ROOT         project root
#   TRESK_BASE_PYTHON  the Python 3.13 interpreter the venv was made from
#   TRESK_VENV         the venv directory
#   TRESK_PYTHON       the venv's python
# and puts the venv's bin/ first on PATH (cmake, ninja, pytest come from there).
# Overrides: TRESK_PYTHON_CANDIDATE=/path/to/python3.13, TRESK_VENV=/path/to/venv.

TRESK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TRESK_ROOT

_tresk_log() { printf '[env] %s\n' "$*" >&2; }

# True when "$1" runs and is CPython 3.13. A pyenv shim for a version that
# is not selected exits non-zero, so it is rejected here.
_tresk_is_py313() {
    [ -n "$1" ] || return 1
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) and sys.implementation.name == "cpython" else 1)' \
        >/dev/null 2>&1
}

_tresk_has_headers() {
    "$1" -c 'import os, sys, sysconfig; sys.exit(0 if os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' \
        >/dev/null 2>&1
}

_tresk_apt_tried=0
_tresk_apt_install_py313() {
    [ "$_tresk_apt_tried" = 0 ] || return 1
    _tresk_apt_tried=1
    command -v apt-get >/dev/null 2>&1 || return 1
    local sudo=""
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null 2>&1 || return 1
        sudo="sudo -n"
    fi
    _tresk_log "installing python3.13-venv python3.13-dev with apt-get"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq >/dev/null &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
            python3.13-venv python3.13-dev >/dev/null
}

_tresk_find_python() {
    local c cands=()
    [ -n "${TRESK_PYTHON_CANDIDATE:-}" ] && cands+=("$TRESK_PYTHON_CANDIDATE")
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    for c in "$pyenv_root"/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13; do
        [ -x "$c" ] && cands+=("$c")
    done
    c="$(command -v python3.13 2>/dev/null || true)"
    [ -n "$c" ] && cands+=("$c")
    cands+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
    c="$(command -v python3 2>/dev/null || true)"
    [ -n "$c" ] && cands+=("$c")
    for c in "${cands[@]}"; do
        if _tresk_is_py313 "$c"; then
            # Resolve shims and symlinks to the real interpreter.
            "$c" -c 'import sys; print(sys.executable)'
            return 0
        fi
    done
    return 1
}

_tresk_env_main() {
    local py
    if ! py="$(_tresk_find_python)"; then
        _tresk_log "ERROR: no working Python 3.13 found."
        _tresk_log "  Tried \$TRESK_PYTHON_CANDIDATE, ~/.pyenv/versions/3.13*/bin/python3.13, python3.13 on PATH,"
        _tresk_log "  /usr/bin/python3.13, /usr/local/bin/python3.13 and python3."
        _tresk_log "  Install CPython 3.13 (e.g. 'apt-get install python3.13 python3.13-venv python3.13-dev'"
        _tresk_log "  or 'pyenv install 3.13') or set TRESK_PYTHON_CANDIDATE=/path/to/python3.13."
        return 1
    fi
    if ! _tresk_has_headers "$py"; then
        _tresk_apt_install_py313 || true
        if ! _tresk_has_headers "$py"; then
            _tresk_log "ERROR: $py has no C headers (Python.h); install python3.13-dev."
            return 1
        fi
    fi
    export TRESK_BASE_PYTHON="$py"

    local venv="${TRESK_VENV:-$TRESK_ROOT/.venv}"
    if ! _tresk_is_py313 "$venv/bin/python"; then
        [ -e "$venv" ] && _tresk_log "replacing unusable venv $venv"
        rm -rf "$venv"
        _tresk_log "creating venv $venv from $py"
        if ! "$py" -m venv "$venv" >/dev/null 2>&1; then
            rm -rf "$venv"
            # Debian's system Python ships venv/ensurepip in a separate package.
            if _tresk_apt_install_py313 && "$py" -m venv "$venv"; then
                :
            else
                _tresk_log "ERROR: '$py -m venv $venv' failed (on Debian/Ubuntu: apt-get install python3.13-venv)."
                return 1
            fi
        fi
    fi
    export TRESK_VENV="$venv"
    export TRESK_PYTHON="$venv/bin/python"

    local req="$TRESK_ROOT/requirements-dev.txt"
    local stamp="$venv/.tresk-requirements.stamp"
    local want
    want="$("$TRESK_PYTHON" -c 'import hashlib, sys; print(hashlib.sha256(open(sys.argv[1], "rb").read()).hexdigest())' "$req")" || return 1
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
        _tresk_log "installing requirements-dev.txt into $venv"
        local pipargs=(-m pip install -q --disable-pip-version-check -r "$req")
        if ! "$TRESK_PYTHON" "${pipargs[@]}"; then
            _tresk_log "pip install failed, retrying once"
            sleep 5
            "$TRESK_PYTHON" "${pipargs[@]}" || {
                _tresk_log "ERROR: pip install -r requirements-dev.txt failed"
                return 1
            }
        fi
        printf '%s\n' "$want" >"$stamp"
    fi

    export VIRTUAL_ENV="$venv"
    case ":$PATH:" in
        *":$venv/bin:"*) ;;
        *) export PATH="$venv/bin:$PATH" ;;
    esac
    unset PYTHONHOME
    return 0
}

_tresk_env_main || return 1
