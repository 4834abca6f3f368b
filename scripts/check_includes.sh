#!/usr/bin/env bash
# Fails when a source file includes a header of a folder that its own folder may not use:
# dependencies run downwards only. Every file below a folder counts, at any depth, and both forms
# of include: "..." is looked up beside the including file first, then from the source folder;
# <...> from the source folder. A path that goes up ("../dossierui/x.h") counts by where it lands.
# Run by CTest as the test "include_layers".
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

# Inside dossier/ the files keep an order of their own, lowest first, one level a line: the
# project's state, the model, its operations (with the tree window as they see it), the binding of
# the model to the tree, the project as a whole. A file may include those of its own level and below; a file of the
# folder not named here is free.
read -r -d '' order <<'ORDER'
dossier/ProjectState dossier/DocumentPaths
dossier/DossierModel dossier/AttachRun
dossier/TreeView dossier/DocumentOperations dossier/DocumentIcons dossier/Attach
dossier/DossierTree dossier/Submissions dossier/SubstanceBranches
dossier/ProjectReset dossier/ProjectFile dossier/ProjectLifecycle
ORDER

# Files that a folder below another may not include at all, by their stem: the import places its
# files by the document's place, never through the ZIP export.
read -r -d '' apart <<'APART'
exchange/import: exchange/ExportZIP exchange/ArchivePlacing
APART

# Folders whose files never include each other round in a circle (a header and its source count as
# one file).
circlefree="exchange"

folders=()
while IFS=: read -r folder _; do
    [ -d "$folder" ] && folders+=("$folder")
done <<<"$allowed"
if [ ${#folders[@]} -eq 0 ]; then
    echo "no folder of the table in $PWD"
    exit 2
fi
mapfile -t sources < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.cxx' \
    -o -name '*.c' -o -name '*.h' -o -name '*.hpp' -o -name '*.hh' -o -name '*.inl' -o -name '*.ipp' \) | sort)

# The first input lists every file of the tree (to tell where a quoted include is found), the
# others are the sources to check.
awk -v table="$allowed" -v order="$order" -v apart="$apart" -v circlefree="$circlefree" '
function normal(path,    n, part, i, out, depth) {
    n = split(path, part, "/")
    out = ""
    depth = 0
    for (i = 1; i <= n; i++) {
        if (part[i] == "" || part[i] == ".")
            continue
        if (part[i] == "..") {
            if (depth > 0) {
                sub(/\/?[^\/]*$/, "", out)
                depth--
            } else {
                return ""  # leaves the source folder
            }
            continue
        }
        out = out (out == "" ? "" : "/") part[i]
        depth++
    }
    return out
}
function top(path) { return index(path, "/") ? substr(path, 1, index(path, "/") - 1) : "" }
function stem(path) {
    sub(/\.[^.\/]*$/, "", path)
    return path
}
function checkOrder(target,    t) {
    t = stem(target)
    if (!(self in level) || !(t in level) || level[t] <= level[self])
        return
    printf "%s:%d: %s may not include %s (%s; a lower level of %s/ may not include a higher)\n", FILENAME, FNR,
        self, t, name, own
    bad = 1
}
function under(path, folder) { return substr(path, 1, length(folder) + 1) == folder "/" }
function checkApart(target,    t, f, n, i, stems) {
    t = stem(target)
    for (f in barred) {
        if (!under(FILENAME, f))
            continue
        n = split(barred[f], stems, " ")
        for (i = 1; i <= n; i++)
            if (t == stems[i]) {
                printf "%s:%d: %s/ may not include %s (%s; kept apart)\n", FILENAME, FNR, f, t, name
                bad = 1
            }
    }
}
function edge(target,    t, n, i, folder) {
    t = stem(target)
    if (t == self || (self SUBSEP t) in via)
        return
    n = split(circlefree, folder, " ")
    for (i = 1; i <= n; i++)
        if (under(self, folder[i]) && under(t, folder[i])) {
            via[self, t] = FILENAME ":" FNR ": " self " includes " t " (" name ")"
            next_of[self] = next_of[self] " " t
            node[self] = 1
            return
        }
}
# Depth first from each file: an include that leads back to a file on the way closes a circle,
# and every include of that circle is named.
function visit(v,    n, i, w, succ, j, from, path) {
    colour[v] = 1
    stack[++depth] = v
    n = split(next_of[v], succ, " ")
    for (i = 1; i <= n; i++) {
        w = succ[i]
        if (colour[w] == 1) {
            for (j = depth; stack[j] != w; j--)
                ;
            path = w
            for (from = j + 1; from <= depth; from++)
                path = path " -> " stack[from]
            path = path " -> " w
            for (from = j; from <= depth; from++) {
                line = via[stack[from], from < depth ? stack[from + 1] : w]
                if (!(line in told)) {
                    told[line] = 1
                    printf "%s, an include circle: %s\n", line, path
                }
            }
            bad = 1
        } else if (!colour[w]) {
            visit(w)
        }
    }
    depth--
    colour[v] = 2
}
function check(target) {
    checkApart(target)
    layer = top(target)
    if (layer == own)
        checkOrder(target)
    if (layer == "" || layer == own || !(layer in below))
        return
    if (index(" " below[own] " ", " " layer " "))
        return
    printf "%s:%d: %s/ may not include %s/ (%s; allowed: %s; own folder)\n", FILENAME, FNR, own, layer, name,
        below[own] == "" ? "nothing" : below[own]
    bad = 1
}
BEGIN {
    n = split(table, row, "\n")
    for (i = 1; i <= n; i++) {
        split(row[i], cell, ":")
        sub(/^[ \t]+/, "", cell[2])
        below[cell[1]] = cell[2]
    }
    n = split(apart, row, "\n")
    for (i = 1; i <= n; i++) {
        split(row[i], cell, ":")
        sub(/^[ \t]+/, "", cell[2])
        if (cell[1] != "")
            barred[cell[1]] = cell[2]
    }
    n = split(order, row, "\n")
    for (i = 1; i <= n; i++) {
        m = split(row[i], cell, " ")
        for (j = 1; j <= m; j++)
            level[cell[j]] = i
    }
}
FNR == 1 && NR > FNR {
    dir = FILENAME
    if (!sub(/\/[^\/]*$/, "", dir))
        dir = ""
    own = top(FILENAME)
    self = stem(FILENAME)
}
NR == FNR { tree[normal($0)] = 1; next }
/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
    line = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*/, "", line)
    quoted = substr(line, 1, 1) == "\""
    close_at = index(substr(line, 2), quoted ? "\"" : ">")
    if (!close_at)
        next
    name = substr(line, 1, close_at + 1)
    path = substr(line, 2, close_at - 1)
    fromRoot = normal(path)
    if (!quoted) {
        check(fromRoot)
        if (fromRoot in tree)
            edge(fromRoot)
        next
    }
    beside = normal(dir "/" path)
    if (beside != "" && beside in tree) {
        check(beside)
        edge(beside)
    } else if (fromRoot != "" && fromRoot in tree) {
        check(fromRoot)
        edge(fromRoot)
    } else {
        # Found nowhere (yet): either reading may be meant.
        check(beside)
        if (top(fromRoot) != top(beside))
            check(fromRoot)
    }
}
END {
    for (v in node)
        if (!colour[v])
            visit(v)
    if (!bad)
        print "includes keep the layers"
    exit bad
}
'  <(find "${folders[@]}" -type f) "${sources[@]}"
