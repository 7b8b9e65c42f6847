#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs the engine in the
# foreground on its default settings (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
export TARSEL_LOG=${TARSEL_LOG:-info}
if [ -x build/host/Tarsel ]; then
  exec build/host/Tarsel "$@"
fi
exec build/tools/vodrun/vodrun "$@"
