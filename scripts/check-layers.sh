#!/usr/bin/env bash
# Fails with a list when an include in src/ breaks the layering: a folder
# includes only the folders beneath it, the core has no Qt, the front ends
# reach the core only through server/ (beside platform/ and app/), and the
# public Session header, with what it includes, names no core type.
# Usage: check-layers.sh [SOURCE_TREE]   (default: src/ of this checkout)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
[[ -d $src ]] || { echo "check-layers: no folder $src" >&2; exit 2; }

# What each folder may include besides itself.
declare -A allowed=(
  [platform]=""
  [app]="platform"
  [net]="platform app"
  [hosts]="platform app net"
  [transfer]="platform app net hosts"
  [discovery]="platform app net hosts transfer"
  [web]="platform app net hosts"
  [server]="platform app net hosts transfer discovery web"
  [ui]="platform app server"
  [cli]="platform app server"
)
core="platform app net hosts transfer discovery web server"
# What the front ends reach only through server/.
behind_session="net hosts transfer discovery web"
# The session's public header: it and the server/ headers it includes.
session_header=server/session.h

problems=()
shown=$(basename "$src")
while IFS= read -r -d '' dir; do
  name=${dir##*/}
  [[ -n ${allowed[$name]+set} ]] || problems+=("$shown/$name/: a folder with no place in the layers (add it here)")
done < <(find "$src" -mindepth 1 -maxdepth 1 -type d -print0 | sort -z)
# One line per include: path:line:text.
while IFS= read -r hit; do
  rel=${hit#"$src"/}
  path=${rel%%:*} rest=${rel#*:}
  line_no=${rest%%:*} line=${rest#*:}
  folder=${path%%/*}
  [[ $folder == "$path" ]] && continue  # files at the top of the tree
  where="$shown/$path:$line_no"
  [[ -z ${allowed[$folder]+set} ]] && continue  # listed once below
  [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
  quote=${BASH_REMATCH[1]} target=${BASH_REMATCH[2]}
  if [[ $quote == '<' ]]; then
    if [[ " $core " == *" $folder "* && $target =~ ^Q[A-Za-z] ]]; then
      problems+=("$where: <$target> is Qt, and $folder/ is core (no Qt)")
    fi
    continue
  fi
  if [[ $target == ../* || $target == */../* ]]; then
    problems+=("$where: \"$target\" climbs out of its folder; name the folder instead")
    continue
  fi
  inc_folder=${target%%/*}
  [[ $inc_folder == "$target" ]] && continue  # a header beside the file
  [[ -z ${allowed[$inc_folder]+set} ]] && continue  # not one of ours
  if [[ ($folder == ui || $folder == cli) && " $behind_session " == *" $inc_folder "* ]]; then
    problems+=("$where: \"$target\" is behind the session; $folder/ reaches $inc_folder/ through server/")
  elif [[ $inc_folder != "$folder" && " ${allowed[$folder]} " != *" $inc_folder "* ]]; then
    problems+=("$where: \"$target\" points up: $folder/ may include only ${allowed[$folder]:-its own folder}")
  fi
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
           '^[[:space:]]*#[[:space:]]*include' "$src" | LC_ALL=C sort -t: -k1,1 -k2,2n)

# The public Session header and the server/ headers it pulls in, followed
# include by include: none of them includes what is behind the session.
if [[ -f $src/$session_header ]]; then
  queue=("$session_header")
  declare -A seen=()
  while [[ ${#queue[@]} -gt 0 ]]; do
    header=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -n ${seen[$header]+set} ]] && continue
    seen[$header]=1
    line_no=0
    while IFS= read -r line; do
      line_no=$((line_no + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
      target=${BASH_REMATCH[1]}
      inc_folder=${target%%/*}
      if [[ " $behind_session " == *" $inc_folder "* ]]; then
        problems+=("$shown/$header:$line_no: \"$target\" is behind the session; the public $session_header names no core type")
      elif [[ $inc_folder == server && -f $src/$target ]]; then
        queue+=("$target")
      fi
    done < "$src/$header"
  done
fi

if [[ ${#problems[@]} -gt 0 ]]; then
  echo "Includes against the layers (${#problems[@]}):" >&2
  printf '  %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "check-layers: the includes of $src keep the layers"
