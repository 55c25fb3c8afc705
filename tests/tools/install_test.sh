#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the demo's steps with the installed tool
# alone: it must find its framework and plug-ins relative to its own prefix, not in the build tree.
#   install_test.sh BUILD_DIR SANITIZER
set -euo pipefail
build=$1
sanitizer=${2:-none}
prefix=$(mktemp -d /tmp/tarvo-install-test.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*" >&2; exit 1; }
for f in bin/tarvo lib/libtarvo.so.2.5 lib/libtarvo-disk-zendrelquorvel.so lib/libtarvo-disk-nalv.so \
         share/man/man1/tarvo.1 share/bash-completion/completions/tarvo; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
if [ -f "$build/lib/nbdkit-tarvo-plugin.so" ]; then
  [ -f "$prefix/lib/nbdkit-tarvo-plugin.so" ] || fail "the nbdkit plugin is not installed"
fi
for f in bin/tarvo lib/libtarvo-disk-zendrelquorvel.so lib/libtarvo-disk-nalv.so; do
  if readelf -d "$prefix/$f" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "$f still points into the build tree"
  fi
done
# No run path searches the current directory, where another user may have planted a library.
expect=(bin/tarvo lib/libtarvo.so.2.5 lib/libtarvo-disk-zendrelquorvel.so lib/libtarvo-disk-nalv.so)
[ -f "$prefix/lib/nbdkit-tarvo-plugin.so" ] && expect+=(lib/nbdkit-tarvo-plugin.so)
bash "$(dirname "$0")/check_runpaths.sh" "$prefix" --expect "${expect[@]}" >/dev/null ||
  fail "an installed file has an empty or relative run path entry"
# Test-only plug-ins stay in the build tree.
[ ! -e "$prefix/lib/libtarvo-disk-testpass.so" ] || fail "a test plug-in was installed"

tarvo="$prefix/bin/tarvo"
unset TARVO_PLUGIN_PATH
[[ $("$tarvo" --version) == "tarvo "* ]] || fail "--version"
man -l "$prefix/share/man/man1/tarvo.1" >/dev/null 2>&1 || [ ! -x "$(command -v man)" ] || fail "the man page does not format"
bash -n "$prefix/share/bash-completion/completions/tarvo" || fail "the completion script is not valid bash"

work="$prefix/work"
mkdir "$work"
cd "$work"
"$tarvo" create guest.img 16M >/dev/null
(set +o pipefail; seq -f "guest line %012g of the installed-tree test" 1 60000 | head -c 2M) >data
"$tarvo" write guest.img 0 data
"$tarvo" attach guest.img zendrelquorvel >/dev/null
[[ $("$tarvo" convert guest.img encrypt 2>/dev/null) == *"encrypt complete: "* ]] || fail "encrypt"
grep -q 'guest line' guest.img && fail "cleartext left after the encrypt"
"$tarvo" read guest.img 0 2M out && cmp -s out data || fail "the guest does not read its data back"
"$tarvo" check guest.img >/dev/null || fail "check after the encrypt"
"$tarvo" backup guest.img key.bak >/dev/null
"$tarvo" convert guest.img recrypt >/dev/null 2>&1 || fail "recrypt"
"$tarvo" detach guest.img zendrelquorvel >/dev/null 2>&1 || fail "decrypt"
cmp -s -n 2097152 guest.img data || fail "the image is not cleartext after the decrypt"
"$tarvo" attach guest.img nalv limit=500 >/dev/null
[[ $("$tarvo" bench guest.img --time 0.3 --json) == *'"errors":0'* ]] || fail "bench through the I/O-control filter"
"$tarvo" props guest.img nalv limit=0 >/dev/null
[[ $("$tarvo" inspect guest.img --json) == *'"name":"nalv"'* ]] || fail "inspect"
# The test suite's switches belong to the build tree: installed, even a test build ignores them.
"$tarvo" create switches.img 1M >/dev/null
TARVO_TEST_CRASH_AT_WRITE=1 TARVO_TEST_CRASH_AT_DESCRIPTOR=1 TARVO_TEST_FAIL_FLUSH=1 \
  "$tarvo" attach switches.img zendrelquorvel --new >/dev/null 2>&1 ||
  fail "the installed tool honours a TARVO_TEST_* switch"
if [ -d "$build/test-plugins" ]; then
  out=$(TARVO_PLUGIN_PATH="$build/test-plugins" TARVO_ALLOW_TEST_FILTERS=1 \
        "$tarvo" attach switches.img testpass 2>&1) && fail "the installed tool loaded a test plug-in"
  [[ $out == *"not a filter of this tool"* ]] || fail "attach of a test plug-in: $out"
fi
"$tarvo" mv guest.img moved.img >/dev/null
"$tarvo" detach moved.img nalv >/dev/null
if [ "$sanitizer" = none ] && command -v nbdkit >/dev/null && command -v nbdinfo >/dev/null; then
  size=$("$tarvo" serve moved.img --run 'nbdinfo --size "$uri"' 2>/dev/null) || fail "serve from the installed tree"
  [ "$size" = 16777216 ] || fail "served size $size"
fi
echo "installed tree at a temporary prefix works"
