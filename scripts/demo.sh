#!/usr/bin/env bash
# The project's demo command: builds the release extension and runs
# demo/demo.py against it with the stand-in host package on the path.
set -euo pipefail
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$TRESK_ROOT/scripts/build.sh" release >&2
demo="$TRESK_ROOT/demo/demo.py"
[ -f "$demo" ] || { echo "demo.sh: $demo not found" >&2; exit 1; }
PYTHONPATH="$TRESK_ROOT/host:$TRESK_ROOT/build/release${PYTHONPATH:+:$PYTHONPATH}" \
VELMO_TRESK_BUILD="build/release" \
    exec "$TRESK_PYTHON" "$demo" "$@"
