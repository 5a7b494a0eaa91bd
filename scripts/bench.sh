#!/usr/bin/env bash
# The project's benchmark command: builds the release extension, then runs
# bench/run.py (native against the interpreted twin, same process, same
# hosts). Arguments go to bench/run.py: --quick (about 30 s), --memory-cycles N,
# --memory-twin, --skip-memory.
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$TRESK_ROOT/scripts/build.sh" release >&2
VELMO_TRESK_BUILD="build/release" exec "$TRESK_PYTHON" "$TRESK_ROOT/bench/run.py" "$@"
