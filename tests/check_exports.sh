#!/bin/sh
# Checks a built Tarvimo.dll: exactly the six exports by name with ordinals 1 to 6, no
# stdcall decoration, and imports from system DLLs only.
set -eu
dll=$1
arch=$2
dump=$(objdump -p "$dll")
fail() { echo "check_exports: $dll: $*" >&2; exit 1; }

case "$arch" in
  x86_64) echo "$dump" | grep -q 'Magic.*020b' || fail "not a PE32+ image" ;;
  *) echo "$dump" | grep -q 'Magic.*010b' || fail "not a PE32 image" ;;
esac

# The name table lists "[ index] Name" rows; the ordinal is the index plus the base (1).
echo "$dump" | grep -q 'Ordinal Base 1$' || fail "ordinal base is not 1"
table=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -nE 's/^\s*\[\s*([0-9]+)\]\s+(\S+)$/\1 \2/p' |
        while read -r index name; do echo "$((index + 1)) $name"; done | sort -n)
expected=$(printf '%s\n' "1 Get" "2 Set" "3 OnLoad" "4 OnUnload" "5 Dispatch" "6 DispatchSync")
[ "$table" = "$expected" ] || fail "exports are [$table], want [$expected]"
count=$(echo "$dump" | sed -nE 's/^\s*Export Address Table\s+([0-9a-f]+)$/\1/p' | head -n 1)
[ "$count" = "00000006" ] || fail "the export address table has $count entries, want 6"

imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
system='kernel32.dll user32.dll advapi32.dll ole32.dll oleaut32.dll mpr.dll netapi32.dll
setupapi.dll cfgmgr32.dll msvcrt.dll ws2_32.dll shell32.dll rpcrt4.dll'
for name in $imports; do
  case " $(echo $system) " in *" $name "*) ;; *) fail "imports non-system DLL $name" ;; esac
  case "$name" in api-ms-win-crt*|libstdc++*|libgcc*|libwinpthread*) fail "imports $name" ;; esac
done
echo "check_exports: $dll ($arch): six exports, ordinals 1-6, system imports only: $(echo $imports)"
