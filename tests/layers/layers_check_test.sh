#!/usr/bin/env bash
# The layer check passes on the tree as it stands, and fails on a planted
# include that crosses a layer the wrong way (wire reaching up into http).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers.py"

python3 "$check" "$root"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$root/layers.txt" "$tmp/"
mkdir -p "$tmp/engine/wire" "$tmp/engine/core/http"
printf '#pragma once\n' > "$tmp/engine/core/http/httpsession.h"
printf '#include "engine/base/byteorder.h"\n' > "$tmp/engine/wire/ok.h"
python3 "$check" "$tmp"  # an allowed arrow passes

printf '#include "engine/core/http/httpsession.h"\n' > "$tmp/engine/wire/planted.h"
set +e
out=$(python3 "$check" "$tmp" 2>&1)
rc=$?
set -e
if [ "$rc" -ne 1 ] || ! grep -q "engine/wire/planted.h:1: includes engine/core/http/httpsession.h" <<<"$out"; then
  echo "planted wrong-way include not reported (rc=$rc): $out" >&2
  exit 1
fi

# A layers file whose arrows form a cycle is itself refused.
printf 'a: b\nb: a\n' > "$tmp/layers.txt"
set +e
python3 "$check" "$tmp" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || { echo "cyclic arrows accepted (rc=$rc)" >&2; exit 1; }
echo "layers ok"
