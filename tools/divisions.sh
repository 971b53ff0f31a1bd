#!/usr/bin/env bash
# Checks that every source file whose head comment lists its divisions
# ("// Divisions: a; b (what it holds); c.") has section markers
# ("// ---- A ----") for exactly those divisions, in that order. A list ends
# at the first full stop; parentheses in it are remarks; case does not count.
#   tools/divisions.sh [folder...]     (default: the whole tree)
set -uo pipefail
cd "$(dirname "$0")/.."
folders=("$@")
[ ${#folders[@]} -eq 0 ] && folders=(lld platform sim support standins halservice inprochal configui buttonplugin tools)
status=0
while IFS= read -r file; do
  listed=$(awk '
    on && !/^\/\// { exit }
    /^\/\/ Divisions:/ { on = 1; sub(/^\/\/ Divisions:/, "") }
    on { sub(/^\/\/ ?/, ""); text = text " " $0; if (index($0, ".")) exit }
    END {
      sub(/\..*/, "", text)
      while (gsub(/\([^()]*\)/, "", text)) {}
      n = split(text, items, ";")
      for (i = 1; i <= n; i++) { gsub(/^ +| +$/, "", items[i]); gsub(/ +/, " ", items[i]); print tolower(items[i]) }
    }' "$file")
  marked=$(sed -n 's/^\/\/ ---- \(.*[^ -]\) -*$/\1/p' "$file" | tr 'A-Z' 'a-z')
  if [ "$listed" != "$marked" ]; then
    echo "$file: the divisions listed and the section markers differ:"
    diff <(echo "$listed") <(echo "$marked") | sed -n 's/^</  listed only:/p; s/^>/  marked only:/p'
    status=1
  fi
done < <(grep -rl --include='*.cpp' --include='*.h' '^// Divisions:' "${folders[@]}" 2>/dev/null)
[ $status -eq 0 ] && echo "divisions: every list matches its markers"
exit $status
