#!/usr/bin/env bash
# The project's test command. Stages:
#   build-release, build-asan   CMake builds into build/release and build/asan
#   pytest-release              pytest tests on build/release
#   pytest-asan                 pytest tests on build/asan under ASan+UBSan
#                               (tests marked no_sanitizer are deselected)
#   valgrind                    part of the suite under valgrind memcheck on
#                               build/debug (scripts/valgrind.sh)
#   wheel                       pip wheel . -> fresh venv -> import velmo_tresk
# Every stage that can run does; a summary line follows; the exit status is
# non-zero when any stage failed. Extra arguments go to both pytest runs.
set -uo pipefail

# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" || {
    echo "test.sh: environment setup failed" >&2
    echo "== summary: env=FAIL"
    exit 1
}
cd "$TRESK_ROOT" || exit 1

# A hung test must not eat CI's whole time budget.
STAGE_TIMEOUT="${TRESK_STAGE_TIMEOUT:-1800}"
with_timeout() {
    if command -v timeout >/dev/null 2>&1; then
        timeout -k 30 "$STAGE_TIMEOUT" "$@"
    else
        "$@"
    fi
}

declare -a SUMMARY=()
FAILED=0
record() {  # record <stage> <rc|skip-reason>
    case "$2" in
        0) SUMMARY+=("$1=ok") ;;
        [0-9]*) SUMMARY+=("$1=FAIL($2)"); FAILED=1 ;;
        *) SUMMARY+=("$1=$2") ;;
    esac
}
banner() { printf '\n==== %s ====\n' "$*"; }

# ---- builds -----------------------------------------------------------------
declare -A BUILT=()
for variant in release asan; do
    banner "build $variant"
    bash scripts/build.sh "$variant"
    rc=$?
    record "build-$variant" "$rc"
    [ "$rc" = 0 ] && BUILT[$variant]=1
done

# pytest exits 5 when it collected nothing: that is a failure here too.
run_pytest() {  # run_pytest <variant> [pytest args...]
    local variant="$1"; shift
    VELMO_TRESK_BUILD="build/$variant" with_timeout \
        "$TRESK_PYTHON" -m pytest tests -ra -p no:cacheprovider "$@"
}

# ---- pytest, release --------------------------------------------------------
banner "pytest (build/release)"
if [ -n "${BUILT[release]:-}" ]; then
    run_pytest release "$@"
    record pytest-release $?
else
    record pytest-release "FAIL(no-build)"; FAILED=1
fi

# ---- pytest, sanitizers -----------------------------------------------------
banner "pytest (build/asan, ASan+UBSan)"
if [ -n "${BUILT[asan]:-}" ]; then
    libasan="$(gcc -print-file-name=libasan.so 2>/dev/null || true)"
    if [ -z "$libasan" ] || [ ! -e "$libasan" ]; then
        echo "test.sh: libasan.so not found via 'gcc -print-file-name'" >&2
        record pytest-asan "FAIL(no-libasan)"; FAILED=1
    else
        # The interpreter is not instrumented: the ASan runtime must be
        # preloaded, and PYTHONMALLOC=malloc routes Python's allocations
        # through it so a use-after-free is seen.
        LD_PRELOAD="$libasan${LD_PRELOAD:+:$LD_PRELOAD}" \
        ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
        PYTHONMALLOC=malloc \
            run_pytest asan -m "not no_sanitizer" "$@"
        record pytest-asan $?
    fi
else
    record pytest-asan "FAIL(no-build)"; FAILED=1
fi

# ---- valgrind memcheck ----------------------------------------------------------
# A representative part of the suite under memcheck with PYTHONMALLOC=malloc,
# against a debug build; memory errors anywhere and definite leaks in the
# extension's frames fail it (scripts/valgrind.sh says which tests run).
banner "valgrind memcheck (build/debug)"
with_timeout bash scripts/valgrind.sh
record valgrind $?

# ---- wheel: pip wheel . -> fresh venv -> import -------------------------------
banner "wheel: pip wheel . and import from a fresh venv"
stage_wheel() (
    set -e
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/velmo_tresk-wheel.XXXXXX")"
    trap 'rm -rf "$tmp"' EXIT
    "$TRESK_PYTHON" -m pip wheel . --no-deps -q --disable-pip-version-check \
        -w "$tmp/dist"
    ls "$tmp"/dist/
    "$TRESK_BASE_PYTHON" -m venv "$tmp/venv"
    "$tmp/venv/bin/python" -m pip install -q --disable-pip-version-check \
        --no-index "$tmp"/dist/velmo_tresk-*.whl
    # Import from outside the source tree, with only the stand-in host on
    # the path, and make sure the module came from the venv's site-packages.
    cd "$tmp"
    env -u LD_PRELOAD -u PYTHONMALLOC PYTHONPATH="$TRESK_ROOT/host" \
        "$tmp/venv/bin/python" - <<'PY'
import os, sysconfig
import velmo_tresk
where = os.path.dirname(os.path.abspath(velmo_tresk.__file__))
site = os.path.abspath(sysconfig.get_paths()["platlib"])
print("imported", velmo_tresk.__file__)
if where != site:
    raise SystemExit(f"velmo_tresk loaded from {where}, expected {site}")
PY
)
stage_wheel
record wheel $?

echo
echo "== summary: ${SUMMARY[*]}"
exit "$FAILED"
