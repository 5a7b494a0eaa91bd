#!/usr/bin/env bash
# Usage: scripts/build.sh [release|asan|debug]
# Configures and builds the extension with CMake + Ninja into build/<variant>.
set -euo pipefail

variant="${1:-release}"
case "$variant" in
    release) cfg=(-DCMAKE_BUILD_TYPE=Release -DTRESK_SANITIZE=OFF) ;;
    asan)    cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRESK_SANITIZE=ON) ;;
    debug)   cfg=(-DCMAKE_BUILD_TYPE=Debug -DTRESK_SANITIZE=OFF) ;;
    *) echo "usage: $0 [release|asan|debug]" >&2; exit 2 ;;
esac
# shellcheck source=scripts/env.sh
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

bdir="$TRESK_ROOT/build/$variant"
cmake -S "$TRESK_ROOT" -B "$bdir" -G Ninja \
    -DPython_EXECUTABLE="$TRESK_PYTHON" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    "${cfg[@]}"
cmake --build "$bdir"
echo "build.sh: built $variant in ${bdir#"$TRESK_ROOT"/}"
