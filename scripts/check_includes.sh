#!/usr/bin/env bash
# Fails when a source file includes a header of a folder that its own folder may not use:
# dependencies run downwards only. Run by CTest as the test "include_layers".
#   check_includes.sh [source folder]
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

# folder: the folders whose headers it may include (its own is always allowed).
read -r -d '' allowed <<'TABLE'
platform:
foundation: platform
windowservices: foundation platform
windowservicesui: windowservices foundation platform
preview: windowservices foundation platform
previewui: preview windowservices foundation platform
dossier: preview resources windowservices foundation platform
dossierui: dossier preview resources windowservices foundation platform
exchange: dossier preview resources windowservices foundation platform
shell: exchange dossierui dossier previewui preview resources windowservicesui windowservices foundation platform
app: shell exchange dossierui dossier previewui preview resources windowservicesui windowservices foundation platform
resources:
TABLE

status=0
while IFS=: read -r folder below; do
    [ -d "$folder" ] || continue
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        target=$(sed -E 's/^[^"]*#[[:space:]]*include[[:space:]]+"([^/"]+)\/.*/\1/' <<<"${rest#*:}")
        [ "$target" = "$folder" ] && continue
        case " $below " in *" $target "*) continue ;; esac
        echo "$file:$line: $folder/ may not include $target/ (allowed: ${below:-nothing}; own folder)"
        status=1
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$folder"/*.cpp "$folder"/*.h 2>/dev/null)
done <<<"$allowed"
[ $status -eq 0 ] && echo "includes keep the layers"
exit $status
