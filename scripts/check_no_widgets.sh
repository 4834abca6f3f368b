#!/usr/bin/env bash
# Fails when a program needs a Qt library above Qt Core and Qt Test (Widgets, Gui, D-Bus): the
# dossier model and what it links must build and run without them. Run by CTest as the test
# "model_links_no_widgets".
#   check_no_widgets.sh program...
set -uo pipefail
status=0
for program in "$@"; do
    needed=$(readelf -d "$program" 2>/dev/null | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
    # A program that reads as needing nothing was not read at all.
    if ! grep -q '^libQt6Core\.so' <<<"$needed"; then
        echo "$program: cannot read what it needs"
        status=1
        continue
    fi
    extra=$(grep -E '^libQt6' <<<"$needed" | grep -vE '^libQt6(Core|Test)\.so')
    if [ -n "$extra" ]; then
        echo "$program needs" $extra
        status=1
    fi
done
[ $status -eq 0 ] && echo "no widget library needed"
exit $status
