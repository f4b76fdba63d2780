#!/usr/bin/env bash
# Lints built manual pages: groff with every warning on must stay silent (and so must man, the
# way lintian runs it), the text is ASCII, each page has the sections a reader looks for, and
# every page of ours that a page refers to is among the pages given.
#
#   packaging/man/lint.sh PAGE...      (roff files as the build writes them: NAME.SECTION)
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 PAGE..." >&2
  exit 2
fi
declare -A known=()
for page in "$@"; do known[$(basename "$page")]=1; done

failures=0
fail() { echo "$1: $2"; failures=$((failures + 1)); }

for page in "$@"; do
  name=$(basename "$page")
  section=${name##*.}
  if [ ! -s "$page" ]; then
    fail "$name" "missing or empty"
    continue
  fi
  messages=$(groff -t -ww -z -man "$page" 2>&1) || fail "$name" "groff failed"
  [ -z "$messages" ] || fail "$name" "groff: $messages"
  if command -v man >/dev/null; then
    messages=$(MANROFFSEQ='' man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$messages" ] || fail "$name" "man: $messages"
  fi
  if LC_ALL=C grep -q '[^[:print:][:space:]]' "$page"; then
    fail "$name" "non-ASCII bytes (write them as roff escapes)"
  fi
  wanted=(NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO")
  for heading in "${wanted[@]}"; do
    grep -qx "\.SH \"\?$heading\"\?" "$page" || fail "$name" "no $heading section"
  done
  if [ "$section" = 1 ] && ! grep -qx '\.SH "\?\(OPTIONS\|COMMANDS\)"\?' "$page"; then
    fail "$name" "no OPTIONS or COMMANDS section"
  fi
  # References written as *name*(N) in the source: those to our own pages must resolve.
  while read -r ref; do
    base=${ref%(*}
    target=$base.${ref##*(}
    target=${target%)}
    [ -n "${known[$target]:-}" ] && continue
    ours=0
    [[ "$base" == zerik* ]] && ours=1
    for page_name in "${!known[@]}"; do [ "${page_name%.*}" = "$base" ] && ours=1; done
    [ "$ours" -eq 0 ] || fail "$name" "refers to $target, which is not among the pages"
  done < <(grep -o '\\fB[A-Za-z0-9_.-]*\\fR([1-8])' "$page" | sed 's/^\\fB//; s/\\fR//')
done

echo "$# pages, $failures findings"
[ "$failures" -eq 0 ]
