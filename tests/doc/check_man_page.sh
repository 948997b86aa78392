#!/usr/bin/env bash
# The man page renders without a single groff warning, and its synopsis has every command that the tool's
# own usage text lists (so a new command cannot be left out of the page).
set -euo pipefail
PAGE=$ORVANE_SOURCE_DIR/doc/orvane.1

warnings=$(groff -ww -z -man "$PAGE" 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff warns about %s:\n%s\n' "$PAGE" "$warnings"
  exit 1
fi

text=$(groff -man -Tutf8 -P-cbou "$PAGE" 2>/dev/null | sed -E 's/^ +//; s/ +$//')
usage=$("$ORVANE_BIN" 2>&1 >/dev/null || true)
[ "$(printf '%s\n' "$usage" | wc -l)" -ge 14 ] || { printf 'unexpected usage text:\n%s\n' "$usage"; exit 1; }
missing=0
while IFS= read -r line; do
  # The keywords of the usage line, without its <operands>.
  keywords=$(printf '%s\n' "$line" | sed -E 's/ <[^>]+>//g')
  if ! printf '%s\n' "$text" | grep -qxE "$(printf '%s' "$keywords" | sed 's/[.[\*^$]/\\&/g')( .*)?"; then
    printf 'the man page synopsis lacks: %s\n' "$line"
    missing=1
  fi
done <<<"$usage"
exit $missing
