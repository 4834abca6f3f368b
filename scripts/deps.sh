#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need; only what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config clang libclang-rt-14-dev
  # the format check (scripts/check_format.sh)
  clang-format
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # window system
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # the window system's event queue, for the tests that send events as a window manager does
  qt6-base-private-dev
  # Qt's own texts (standard buttons, file dialogs) in Russian
  qt6-translations-l10n
  # XML and ZIP
  libtinyxml2-dev libzip-dev zlib1g-dev
  # PDF rendering (static MuPDF and what it links)
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libfreetype-dev libharfbuzz-dev libpng-dev libbrotli-dev
  # reference renderer for the preview benchmark
  mupdf-tools
  # reference archiver for the export benchmark
  zip
  # DOC/DOCX to PDF, and the UNO bridge through which each worker keeps a connection to its office
  libreoffice-writer-nogui python3-uno
  # opening documents, folders, the check report and web pages through the desktop
  xdg-utils
  # fonts for rendering in the offscreen tests
  fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
