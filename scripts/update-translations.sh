#!/usr/bin/env bash
# Brings every translations/*.ts up to date with the texts of src/: the
# window's tr() texts and the core's VELUMO_TRANSLATABLE ones. Then fill in
# the new <translation> entries (Qt Linguist: linguist translations/X.ts).
# A new language: scripts/update-translations.sh velumo_de.ts adds its file.
set -euo pipefail
cd "$(dirname "$0")/.."
lupdate=${LUPDATE:-/usr/lib/qt6/bin/lupdate}
files=(translations/*.ts)
[[ $# -gt 0 ]] && files=("${@/#/translations/}")
for ts in "${files[@]}"; do
  "$lupdate" -tr-function-alias QT_TRANSLATE_NOOP+=VELUMO_TRANSLATABLE -source-language zh_CN \
    -locations none -no-obsolete src -ts "$ts"
done
