#!/usr/bin/env bash
# scripts/check-includes against faults planted in a copy of src/: each
# way an include can name an upper or a private header, or hide from a
# line-by-line reading, must fail the check, and the harmless look-alikes
# (commented out, inside a string) must not.
#
# Usage: check_includes_test.sh SOURCE_ROOT
set -uo pipefail
root=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/check-includes.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -a "$root/src" "$work/src"
mkdir -p "$work/scripts" "$work/tools/t"
cp "$root/scripts/check-includes" "$work/scripts/"
echo 'int main() { return 0; }' > "$work/tools/t/main.cpp"
cd "$work"
failed=0

# NAME FILE LINES EXPECTED: LINES go after the file's first line; EXPECTED
# is a part of the first fault line, or "" when the check must pass.
plant() {
  local name=$1 file=$2 lines=$3 expected=$4 out rc
  cp "$file" "$work/orig"
  { head -1 "$work/orig"; printf '%b\n' "$lines"; tail -n +2 "$work/orig"; } > "$file"
  out=$(bash scripts/check-includes "$work/src" 2>&1); rc=$?
  cp "$work/orig" "$file"
  judge "$name" "$rc" "$out" "$expected"
}

judge() {
  local name=$1 rc=$2 out=$3 expected=$4
  if [ -z "$expected" ]; then
    [ "$rc" -eq 0 ] && return
    echo "FAIL $name: the check refused a harmless line: $out"
  elif [ "$rc" -eq 1 ] && [[ "$out" == *"$expected"* ]]; then
    return
  else
    echo "FAIL $name: rc $rc, wanted a line with \"$expected\", got: ${out:-nothing}"
  fi
  failed=1
}

up='modem -> service'
plant quoted-up      src/modem/Modem.cpp '#include "ServiceNotifier.h"' "$up"
plant comment-before src/modem/Modem.cpp '/**/#include "ServiceNotifier.h"' "$up"
plant comment-inside src/modem/Modem.cpp '#/**/include "ServiceNotifier.h"' "$up"
plant comment-after  src/modem/Modem.cpp '#include/**/"../service/include/ServiceNotifier.h"' 'by a path'
plant splice         src/modem/Modem.cpp '#inc\\\nlude "ServiceNotifier.h"' "$up"
plant digraph        src/modem/Modem.cpp '%:include "ServiceNotifier.h"' "$up"
plant angle-name     src/modem/Modem.cpp '#include <GSMIOmanager.h>' 'named alone, in quotes'
plant angle-path     src/shared/sms.cpp '#include <../../pdu/include/SmsPdu.h>' 'by a path'
plant quoted-path    src/messaging/gsmLink.cpp '#include "../modem/Modem.h"' 'by a path'
plant macro          src/shared/sms.cpp '#define H "SmsPdu.h"\n#include H' 'made by a macro'
plant public-private src/messaging/include/gsmLink.h '#include/**/"Modem.h"' 'private to modem'
plant tool-path      tools/t/main.cpp '#include "../../src/modem/Modem.h"' 'by a path'
plant commented-out  src/modem/Modem.cpp '// #include "ServiceNotifier.h"' ''
plant in-a-string    src/modem/Modem.cpp 'const char* s = "/* not a comment"; // #include "GSMIOmanager.h"' ''

cp src/modem/Modem.cpp "$work/orig"
{ printf '#include "ServiceNotifier.h"\r'; tr '\n' '\r' < "$work/orig"; } > src/modem/Modem.cpp
out=$(bash scripts/check-includes "$work/src" 2>&1); rc=$?
cp "$work/orig" src/modem/Modem.cpp
judge cr-line-ends "$rc" "$out" "$up"

echo '#include "ServiceNotifier.h"' > src/modem/Up.inc
out=$(bash scripts/check-includes "$work/src" 2>&1); rc=$?
rm src/modem/Up.inc
judge unread-file "$rc" "$out" 'the check does not read it'

ln -s ../manager/include/ActionStage.h src/modem/Stage.h
out=$(bash scripts/check-includes "$work/src" 2>&1); rc=$?
rm src/modem/Stage.h
judge link "$rc" "$out" 'a link'

out=$(bash scripts/check-includes "$work/src" 2>&1); rc=$?
judge clean-copy "$rc" "$out" ''
exit $failed
