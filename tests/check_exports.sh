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

# Export table rows look like "[   0] +base[   1] 000010a0 Get".
exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s*\[' |
          sed -E 's/^\s*\[\s*[0-9]+\]\s+//' | sort)
expected=$(printf '%s\n' Dispatch DispatchSync Get OnLoad OnUnload Set | sort)
[ "$exports" = "$expected" ] || fail "exports are [$exports], want the six plug-in names"

ordinals=$(echo "$dump" | sed -n '/^Export Address Table/,/^$/p' | grep -cE '^\s*\[\s*[0-9]+\] \+base\[\s*[1-6]\]' || true)
[ "$ordinals" -eq 6 ] || fail "expected ordinals 1 to 6, found $ordinals entries"
for pair in "1 Get" "2 Set" "3 OnLoad" "4 OnUnload" "5 Dispatch" "6 DispatchSync"; do
  set -- $pair
  echo "$dump" | grep -qE "^\s*\[\s*[0-9]+\] \+base\[\s*$1\] [0-9a-f]+ $2\$" ||
    fail "ordinal $1 is not $2"
done

imports=$(echo "$dump" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
system='kernel32.dll user32.dll advapi32.dll ole32.dll oleaut32.dll mpr.dll netapi32.dll
setupapi.dll cfgmgr32.dll msvcrt.dll ws2_32.dll shell32.dll rpcrt4.dll'
for name in $imports; do
  case " $(echo $system) " in *" $name "*) ;; *) fail "imports non-system DLL $name" ;; esac
  case "$name" in api-ms-win-crt*|libstdc++*|libgcc*|libwinpthread*) fail "imports $name" ;; esac
done
echo "check_exports: $dll ($arch): six exports, ordinals 1-6, system imports only: $(echo $imports)"
