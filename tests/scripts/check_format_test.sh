#!/usr/bin/env bash
# Runs the format check on a small tree of its own with the project's .clang-format: a file
# formatted otherwise is listed and fails the check, the same file once formatted passes, a file
# in a build folder is not looked at, and a configuration that cannot be read fails apart.
#   check_format_test.sh <check_format.sh> <.clang-format>
set -uo pipefail
check=$1
config=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
format=clang-format-14
command -v "$format" >/dev/null || format=clang-format
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

cp "$config" "$work/.clang-format"
mkdir -p "$work/dossier/deeper" "$work/build/asan"
# Written as the configuration says by clang-format itself, then spoilt where planted.
printf 'int Add(int a, int b)\n{\n    return a + b;\n}\n' >"$work/dossier/Good.cpp"
"$format" -i --style=file "$work/dossier/Good.cpp"
cp "$work/dossier/Good.cpp" "$work/dossier/deeper/Spoilt.h"
sed -i 's/a + b/a+b/' "$work/dossier/deeper/Spoilt.h"
cmp -s "$work/dossier/Good.cpp" "$work/dossier/deeper/Spoilt.h" && fail "nothing was spoilt"
cp "$work/dossier/deeper/Spoilt.h" "$work/build/asan/Generated.cpp"

out=$(bash "$check" "$work" 2>&1)
status=$?
[ $status -eq 1 ] || fail "a spoilt file passes (exit $status): $out"
grep -qx '  dossier/deeper/Spoilt.h' <<<"$out" || fail "the spoilt file is not listed: $out"
grep -q 'Good.cpp\|Generated.cpp' <<<"$out" && fail "a formatted file or a build folder's file is listed: $out"

# In a git checkout the files are those git knows of, build folders left out all the same.
if command -v git >/dev/null; then
    git -C "$work" init -q && git -C "$work" add -A
    out=$(bash "$check" "$work" 2>&1)
    status=$?
    [ $status -eq 1 ] || fail "a spoilt file in a checkout passes (exit $status): $out"
    grep -qx '  dossier/deeper/Spoilt.h' <<<"$out" || fail "the spoilt file in a checkout is not listed: $out"
    grep -q 'Good.cpp\|Generated.cpp' <<<"$out" && fail "a checkout's formatted or build file is listed: $out"
fi

"$format" -i --style=file "$work/dossier/deeper/Spoilt.h"
out=$(bash "$check" "$work" 2>&1) || fail "the formatted tree fails: $out"

printf 'BasedOnStyle: NoSuchStyle\n' >"$work/.clang-format"
out=$(bash "$check" "$work" 2>&1)
status=$?
[ $status -eq 2 ] || fail "an unreadable configuration gives exit $status: $out"

[ $failures -eq 0 ] && echo "the spoilt file is listed, the formatted tree passes, a bad configuration fails"
[ $failures -eq 0 ]
