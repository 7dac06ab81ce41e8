#!/usr/bin/env bash
# From a fresh clone: dependencies, build, then the two end-to-end scenarios. Arguments go to the
# scenario runner (for example --gtest_filter=*fetch* or --gtest_list_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target yav-scenarios
exec ./build/default/scenarios/yav-scenarios "$@"
