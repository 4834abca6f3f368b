#!/usr/bin/env bash
# Fails when a C++ source or header of the project is not formatted as .clang-format says, and
# lists the files to reformat. Build folders are not looked at. Versions of clang-format format
# differently: the one of Debian 12 (14) is the reference.
#   check_format.sh [source folder]
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

format=${CLANG_FORMAT:-}
if [ -z "$format" ]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" >/dev/null; then
            format=$candidate
            break
        fi
    done
fi
if [ -z "$format" ] || ! command -v "$format" >/dev/null; then
    echo "clang-format is not installed (scripts/deps.sh installs it)"
    exit 2
fi
if [ ! -f .clang-format ]; then
    echo "no .clang-format in $PWD"
    exit 2
fi

# The project's files: those git knows of, or every file outside build folders and .git.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc' | grep -vE '^build[^/]*/')
else
    mapfile -t files < <(find . \( -name '.git' -o -name 'build*' \) -prune -o -type f \
        \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print | sed 's|^\./||' | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "no source file found in $PWD"
    exit 2
fi

# A configuration that cannot be read would make every file fail alike.
if ! config_error=$("$format" --style=file --dump-config 2>&1 >/dev/null) || [ -n "$config_error" ]; then
    echo "$config_error"
    echo "$format cannot read .clang-format"
    exit 2
fi
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 sh -c '
    format=$0
    for file; do
        "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"
    done' "$format" | sort)
if [ ${#unformatted[@]} -gt 0 ]; then
    echo "${#unformatted[@]} of ${#files[@]} files are not formatted as .clang-format says ($("$format" --version)):"
    printf '  %s\n' "${unformatted[@]}"
    echo "reformat them with: $format -i <file>..."
    exit 1
fi
echo "all ${#files[@]} files are formatted"
