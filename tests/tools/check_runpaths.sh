#!/usr/bin/env bash
# Fails if any ELF executable or shared object below the given directories has a run-time search
# path (RUNPATH or RPATH) with an empty entry or a relative one: the loader resolves both against the
# current directory, so a library planted there would run in the process (as root, for the tool).
# Entries must be absolute or start with $ORIGIN.
#   check_runpaths.sh DIR... [--expect FILE...]   (each FILE, relative to the first DIR, must be found)
set -euo pipefail
dirs=()
expect=()
while [ $# -gt 0 ]; do
  if [ "$1" = --expect ]; then shift; expect=("$@"); break; fi
  dirs+=("$1"); shift
done
[ ${#dirs[@]} -gt 0 ] || { echo "usage: check_runpaths.sh DIR... [--expect FILE...]" >&2; exit 2; }
command -v readelf >/dev/null || { echo "check_runpaths: readelf is not installed" >&2; exit 1; }

bad=0
checked=()
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  readelf -h "$f" 2>/dev/null | grep -Eq 'Type: +(EXEC|DYN)' || continue
  checked+=("$f")
  while IFS= read -r list; do
    # With one ':' more, read keeps an empty last entry ("a:" gives a and "").
    IFS=: read -r -a entries <<<"$list:"
    [ -n "$list" ] || entries=("")
    for e in "${entries[@]}"; do
      case "$e" in
        /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
        '') echo "check_runpaths: $f: run path [$list] has an empty entry (the current directory)" >&2; bad=1; break ;;
        *) echo "check_runpaths: $f: run path [$list] has the relative entry '$e'" >&2; bad=1; break ;;
      esac
    done
  done < <(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "${dirs[@]}" -name CMakeFiles -prune -o -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)

for want in "${expect[@]}"; do
  found=0
  for f in "${checked[@]}"; do [ "$f" = "${dirs[0]}/$want" ] && found=1; done
  [ $found = 1 ] || { echo "check_runpaths: ${dirs[0]}/$want was not found or is not ELF" >&2; bad=1; }
done
[ $bad = 0 ] || exit 1
echo "check_runpaths: ${#checked[@]} ELF files, no empty or relative run path entry"
