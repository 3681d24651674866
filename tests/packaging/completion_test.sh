#!/usr/bin/env bash
# The bash completion of velumo-cli: commands, each command's own options,
# paths after the address, none for a message's text; the zsh one parses.
# Skipped (77) without bash-completion.
# Usage: completion_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?}
framework=/usr/share/bash-completion/bash_completion
[[ -r $framework ]] || { echo "skipped: no bash-completion"; exit 77; }
# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1091
source "$source_dir/packaging/completion/velumo-cli.bash"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/report.pdf"
# No instance runs here: no host names to offer.
export XDG_RUNTIME_DIR=$work

# completes "WORDS..." -> the sorted replies for the last word
completes() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _velumo_cli velumo-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' '
}
expect() {
  local want=$1 got
  shift
  got=$(completes "$@")
  [[ $got == "$want" ]] || { echo "FAIL: [$*] gives '$got', wants '$want'" >&2; failures=$((failures + 1)); }
}

expect "send serve " velumo-cli se
expect "--help --version " velumo-cli --
expect "--help --json --name --save-dir --version " velumo-cli serve --
expect "-- --help --json --port --quiet --version " velumo-cli send --
expect "$work/report.pdf " velumo-cli send 127.0.0.1 "$work/rep"
expect "$work/report.pdf " velumo-cli send --port 8686 127.0.0.1 "$work/rep"
# A message's words are text, options or not.
expect "" velumo-cli message 127.0.0.1 --
expect "--help --json --version " velumo-cli hosts --

if command -v zsh >/dev/null; then
  zsh -n "$source_dir/packaging/completion/_velumo-cli" || { echo "FAIL: _velumo-cli does not parse" >&2; failures=$((failures + 1)); }
fi

(( failures == 0 )) || exit 1
echo "bash completion: ok"
