#!/usr/bin/env bash
# Usage: scripts/valgrind.sh
# Runs a representative part of the test suite under valgrind memcheck against
# a debug build of the extension (build/debug, made here), with the
# interpreter's allocator switched to malloc so that memcheck sees every
# object. The selection runs as a few groups in parallel, one valgrind each:
#   differential   tests/test_differential.py with a tiny profile
#   operations     ingest, cap and batch tests on the native module, without
#                  the long per-interaction fault sweeps (one sweep of the
#                  cap stays); the differential fault machine covers the rest
#   object         every other test file on the native module, likewise
# Fails when pytest fails in any group, or when scripts/valgrind_gate.py finds
# a memory error (invalid read or write, uninitialised value...) anywhere, or
# a definite leak with a frame in velmo_tresk*.so. The interpreter's own noise
# is suppressed by scripts/valgrind-python.supp or, for its definite leaks at
# exit, ignored by the gate. Reports stay in $TRESK_VALGRIND_OUT (default
# build/valgrind); TRESK_VALGRIND_DIFF_EXAMPLES sets the differential test's
# examples per machine (default 3). Installs valgrind with apt-get when it is
# missing. About 1.5 minutes on 8 cores, 2.5 on 2.
set -uo pipefail

# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh" || exit 1
cd "$TRESK_ROOT" || exit 1

log() { printf '[valgrind] %s\n' "$*" >&2; }

if ! command -v valgrind >/dev/null 2>&1; then
    sudo=""
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null 2>&1 && sudo="sudo -n"
    fi
    if command -v apt-get >/dev/null 2>&1; then
        log "valgrind not found: installing it with apt-get"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq >/dev/null &&
            DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq valgrind >/dev/null
    fi
    if ! command -v valgrind >/dev/null 2>&1; then
        log "ERROR: valgrind is not installed and could not be installed (apt-get install valgrind)"
        exit 1
    fi
fi

bash scripts/build.sh debug || { log "ERROR: debug build failed"; exit 1; }

out="${TRESK_VALGRIND_OUT:-$TRESK_ROOT/build/valgrind}"
mkdir -p "$out" && rm -f "$out"/*.xml "$out"/*.log "$out"/*.out "$out"/*.status || exit 1

# The long fault sweeps run in full under ASan; here each costs minutes.
not_sweeps="not every_interaction and not fault_sweep and not every_fault"
operations=(tests/test_ingest.py tests/test_admission_cap.py tests/test_batch_ingest.py)
GROUP_NAMES=(differential operations object)

run_group() {  # run_group <name>: one valgrind process over the group's tests
    local name="$1" args=()
    case "$name" in
        differential) args=(tests/test_differential.py) ;;
        operations) args=("${operations[@]}"
                          -k "native and ($not_sweeps or cap[native-RuntimeError])") ;;
        object) args=(tests --ignore=tests/test_differential.py "${operations[@]/#/--ignore=}"
                      -k "native and $not_sweeps") ;;
    esac
    # --assert=plain: pytest rewrites the asserts of every module of a
    # distribution that registers a pytest plugin (all of hypothesis), on
    # each run when byte-code is not written; under memcheck that alone
    # costs a minute per group.
    # pytest's own status goes to a file: with definite leaks counted as
    # errors, valgrind's exit status says "errors" whenever the interpreter
    # leaks at exit, whatever the tests did.
    PYTHONMALLOC=malloc VELMO_TRESK_BUILD=build/debug \
    TRESK_DIFF_EXAMPLES="${TRESK_VALGRIND_DIFF_EXAMPLES:-3}" TRESK_DIFF_STEPS=20 \
        valgrind --tool=memcheck --error-exitcode=99 \
            --errors-for-leak-kinds=definite --leak-check=full \
            --num-callers=100 --track-origins=no \
            --suppressions=scripts/valgrind-python.supp \
            --xml=yes --xml-file="$out/$name.xml" --log-file="$out/$name.log" \
            "$TRESK_PYTHON" -c '
import sys
import pytest
rc = pytest.main(sys.argv[2:])
with open(sys.argv[1], "w") as f:
    f.write(str(int(rc)))
sys.exit(rc)' "$out/$name.status" \
            -q -p no:cacheprovider -p no:hypothesispytest --assert=plain "${args[@]}" \
            >"$out/$name.out" 2>&1
}

start=$SECONDS
declare -A PIDS=()
for name in "${GROUP_NAMES[@]}"; do
    run_group "$name" &
    PIDS[$name]=$!
done

failed=0
for name in "${GROUP_NAMES[@]}"; do
    wait "${PIDS[$name]}"
    vg_rc=$?
    printf '\n---- group %s (valgrind exit %s) ----\n' "$name" "$vg_rc"
    tail -n 15 "$out/$name.out"
    status="$(cat "$out/$name.status" 2>/dev/null || echo missing)"
    if [ "$status" != 0 ]; then
        log "group $name: pytest status $status (see $out/$name.out, $out/$name.log)"
        failed=1
    fi
    "$TRESK_PYTHON" scripts/valgrind_gate.py "$out/$name.xml" || {
        log "group $name: memcheck gate failed (see $out/$name.xml, $out/$name.log)"
        failed=1
    }
done
log "done in $((SECONDS - start))s; reports in ${out#"$TRESK_ROOT"/}"
exit "$failed"
