#!/usr/bin/env bash
# Runs the include check on a copy of the source folders: the copy as it stands passes, includes
# that keep the layers (downwards, beside the file, either form, any depth) pass, and each include
# of a higher folder, of a higher level inside dossier/, or of a file kept apart, planted on its
# own fails with the planted file and line; an include that closes a circle among exchange/'s files
# fails naming it and each other include of the circle.
#   check_includes_test.sh <check_includes.sh> <source folder>
set -uo pipefail
check=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
folders=(platform foundation windowservices windowservicesui preview previewui dossier dossierui exchange shell app
         resources)
for f in "${folders[@]}"; do
    [ -d "$source/$f" ] && cp -R "$source/$f" "$work/"
done
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Appends a line to a file (made with its folders when missing) and prints its line number.
plant() {
    mkdir -p "$work/$(dirname "$1")"
    printf '%s\n' "$2" >>"$work/$1"
    wc -l <"$work/$1"
}

out=$(bash "$check" "$work" 2>&1) || fail "the copy of the sources fails: $out"

# Includes that keep the layers, all at once.
mkdir -p "$work/dossier/sub/deeper"
: >"$work/dossier/sub/Local.h"
: >"$work/dossier/sub/deeper/Here.h"
while IFS='|' read -r file text; do
    plant "$file" "$text" >/dev/null
done <<'ALLOWED'
dossier/Attach.cpp|#include "foundation/Helpers.h"
dossier/Attach.cpp|#include <foundation/Helpers.h>
dossier/Attach.cpp|#include "../foundation/Helpers.h"
dossier/Attach.cpp|#include <sys/stat.h>
dossier/Attach.cpp|#include <tinyxml2.h>
dossier/sub/deeper/Deep.cpp|#include "../../../preview/Commfc.h"
dossier/sub/deeper/Deep.cpp|#include "../Local.h"
dossier/sub/deeper/Deep.cpp|#include "Here.h"
dossier/sub/deeper/Deep.cpp|#include <dossier/Attach.h>
dossier/sub/deeper/Deep.cpp|#include "dossier/Attach.h"
shell/MainWindow.cpp|#include <dossierui/QtTreeView.h>
shell/MainWindow.cpp|#include "../exchange/ExportXML.h"
dossier/DossierTree.cpp|#include "dossier/DossierModel.h"
dossier/DocumentOperations.h|#include "TreeView.h"
exchange/import/ImportRunPlacing.cpp|#include "exchange/DocumentPlace.h"
exchange/ExportZIP.cpp|#include "ExportXML.h"
exchange/ExportZIP.cpp|#include "exchange/ExportZIP.h"
exchange/DocumentPlace.cpp|#include <exchange/DocumentPlace.h>
exchange/Check.cpp|#include "exchange/NotYetWritten.h"
ALLOWED
out=$(bash "$check" "$work" 2>&1) || fail "includes that keep the layers fail: $out"

# Each include of a higher folder, planted alone.
while IFS='|' read -r file text; do
    existed=0
    [ -f "$work/$file" ] && existed=1 && cp "$work/$file" "$work/.kept"
    line=$(plant "$file" "$text")
    out=$(bash "$check" "$work" 2>&1)
    status=$?
    if [ $status -ne 1 ]; then
        fail "$file: '$text' passes (exit $status): $out"
    elif ! grep -q "^$file:$line: " <<<"$out"; then
        fail "$file: '$text' is not named at line $line: $out"
    elif [ "$(wc -l <<<"$out")" -ne 1 ]; then
        fail "$file: '$text' reports more than itself: $out"
    fi
    if [ $existed -eq 1 ]; then mv "$work/.kept" "$work/$file"; else rm "$work/$file"; fi
done <<'FORBIDDEN'
dossier/Attach.cpp|#include "dossierui/QtTreeView.h"
dossier/Attach.cpp|#include <dossierui/QtTreeView.h>
dossier/Attach.cpp|#include "../dossierui/QtTreeView.h"
dossier/Attach.h|  #  include   <dossierui/QtTreeView.h>
dossier/sub/Shallow.h|#include "../../dossierui/QtTreeView.h"
dossier/sub/deeper/Deep.cpp|#include "../../../dossierui/QtTreeView.h"
dossier/sub/deeper/Deep.cpp|#include <dossierui/QtTreeView.h>
dossier/sub/deeper/Deep.cpp|#include "dossierui/QtTreeView.h"
dossier/sub/deeper/Deep.cpp|#include "./../../../exchange/../dossierui/QtTreeView.h"
foundation/Log.cpp|#include "windowservices/Settings.h"
platform/TempFolder.cpp|#include <foundation/Log.h>
exchange/ExportXML.cpp|#include "../shell/MainWindow.h"
preview/Commfc.cpp|#include <dossier/DossierModel.h>
dossier/Attach.cpp|#include "dossierui/NotYetWritten.h"
dossier/DossierModel.cpp|#include "dossier/DossierTree.h"
dossier/Attach.h|#include "ProjectFile.h"
dossier/ProjectState.cpp|#include <dossier/AttachRun.h>
exchange/import/ImportRunPlacing.cpp|#include "exchange/ExportZIP.h"
exchange/import/ImportRun.h|#include <exchange/ArchivePlacing.h>
exchange/import/sub/Deeper.h|#include "../../ArchivePlacing.h"
FORBIDDEN

# Each include that closes a circle, planted alone: every line reported names the circle, one of
# them the planted include, and the others the includes already there that it goes round through.
while IFS='|' read -r file text others; do
    cp "$work/$file" "$work/.kept"
    line=$(plant "$file" "$text")
    out=$(bash "$check" "$work" 2>&1)
    status=$?
    if [ $status -ne 1 ]; then
        fail "$file: '$text' passes (exit $status): $out"
    elif ! grep -q "^$file:$line: .*an include circle" <<<"$out"; then
        fail "$file: '$text' is not named at line $line: $out"
    elif grep -qv "an include circle" <<<"$out"; then
        fail "$file: '$text' reports more than the circle: $out"
    else
        for other in $others; do
            grep -q "^$other:[0-9]*: .*an include circle" <<<"$out" || fail "$file: '$text': $other is not named: $out"
        done
    fi
    mv "$work/.kept" "$work/$file"
done <<'CIRCLES'
exchange/ExportXML.cpp|#include "exchange/ExportZIP.h"|exchange/ExportZIP.cpp
exchange/ArchivePlacing.h|#include "ExportXML.h"|exchange/ExportXML.cpp
exchange/DocumentPlace.cpp|#include <exchange/ExportXML.h>|exchange/ExportXML.cpp exchange/ArchivePlacing.h
exchange/import/Import.h|#include "exchange/import/ImportRun.h"|exchange/import/ImportRun.h
CIRCLES

[ $failures -eq 0 ] && echo "every planted include and circle is caught, the copy and the allowed forms pass"
[ $failures -eq 0 ]
