#!/usr/bin/env bash
# Installs (or with --uninstall removes) the native-messaging host manifests
# that let the Tarsel extension start the host program, for Chromium, Google
# Chrome and Firefox, in the current user's folders. Run it after
#   cmake --install build --prefix ~/.local
# and load the extension from <prefix>/share/tarsel/extension.
set -euo pipefail

NAME="com.skarven.tarsel"
# The extension's identities: the Chromium ID follows from the "key" in its
# manifest.json; the Firefox ID is its browser_specific_settings.gecko.id.
CHROMIUM_EXTENSION_ID="gkkkcfimmckofkpjjbgioladicpbgfjk"
FIREFOX_EXTENSION_ID="tarsel@skarven"

usage() {
  cat <<USAGE
Usage: install-browser.sh [--prefix DIR] [--host PATH] [--chromium-dir DIR]
                          [--firefox-dir DIR] [--uninstall]
  --prefix DIR        where Tarsel was installed (default ~/.local); the host
                      program is DIR/lib/tarsel/tarsel-native-host
  --host PATH         the native-messaging host program itself (overrides --prefix)
  --chromium-dir DIR  a Chromium user-data folder (default ~/.config/chromium);
                      Google Chrome's ~/.config/google-chrome is served too when it exists
  --firefox-dir DIR   Firefox's per-user folder (default ~/.mozilla)
  --uninstall         remove the manifests instead
USAGE
}

prefix="${HOME}/.local"
host=""
chromium_dirs=()
firefox_dir="${HOME}/.mozilla"
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --host) host="$2"; shift 2 ;;
    --chromium-dir) chromium_dirs+=("$2"); shift 2 ;;
    --firefox-dir) firefox_dir="$2"; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "install-browser.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ ${#chromium_dirs[@]} -eq 0 ]; then
  chromium_dirs=("${HOME}/.config/chromium")
  [ -d "${HOME}/.config/google-chrome" ] && chromium_dirs+=("${HOME}/.config/google-chrome")
fi

chromium_targets=()
for d in "${chromium_dirs[@]}"; do chromium_targets+=("$d/NativeMessagingHosts/$NAME.json"); done
firefox_target="$firefox_dir/native-messaging-hosts/$NAME.json"

if [ "$uninstall" -eq 1 ]; then
  rm -f "${chromium_targets[@]}" "$firefox_target"
  echo "removed the $NAME manifests"
  exit 0
fi

[ -n "$host" ] || host="$prefix/lib/tarsel/tarsel-native-host"
case "$host" in
  /*) ;;
  *) host="$(pwd)/$host" ;;
esac
if [ ! -x "$host" ] || [ -d "$host" ]; then
  echo "install-browser.sh: no native host program at $host (install Tarsel first)" >&2
  exit 1
fi
# The path goes into JSON as it is: refuse what would need escaping.
if printf '%s' "$host" | LC_ALL=C grep -q '["\\[:cntrl:]]'; then
  echo "install-browser.sh: the host path holds a quote, backslash or control character" >&2
  exit 1
fi

# write_manifest FILE ALLOWED_KEY ALLOWED_VALUE: written atomically.
write_manifest() {
  local file="$1" key="$2" value="$3"
  mkdir -p "$(dirname "$file")"
  local tmp
  tmp="$(mktemp "$file.XXXXXX")"
  cat >"$tmp" <<JSON
{
  "name": "$NAME",
  "description": "Tarsel streaming host starter",
  "path": "$host",
  "type": "stdio",
  "$key": [$value]
}
JSON
  chmod 0644 "$tmp"
  mv -f "$tmp" "$file"
  echo "wrote $file"
}

for t in "${chromium_targets[@]}"; do
  write_manifest "$t" allowed_origins "\"chrome-extension://$CHROMIUM_EXTENSION_ID/\""
done
write_manifest "$firefox_target" allowed_extensions "\"$FIREFOX_EXTENSION_ID\""
