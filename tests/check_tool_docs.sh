#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The manual page and the bash completion tell of every command and option
# that the tool's help tells of, and the completion offers them as a Tab
# would.
#   check_tool_docs.sh TOOL MANUAL_SOURCE MANUAL_PAGE COMPLETION
set -eu
tool=$1 source=$2 page=$3 completion=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/missing"
missing() { echo "$*" >> "$work/missing"; }

# The commands, from the tool's help: each line's words up to its first
# argument (NAME, DIR).
"$tool" --help | sed -n '/^Commands:$/,/^$/p' | grep '^  [a-z]' |
  awk '{ line = ""; for (i = 1; i <= NF && $i !~ /^[A-Z]/ && $i != ""; i++) { if ($i ~ /^[a-z-]+$/ && (i == 1 || line != "")) line = line (line == "" ? "" : " ") $i; else break } print line }' |
  awk '{ n = split($0, w, " "); out = w[1]; if (n > 1 && (w[1] == "bootmsg" || w[1] == "slots" || w[1] == "super")) out = out " " w[2]; print out }' > "$work/commands"
[ -s "$work/commands" ] || { echo "no commands in the help"; exit 1; }
# The options of a help text: --name, from its Options section.
options_in() { sed -n '/^Options/,/^$/p' | grep -oE '^  (-h, )?--[a-z-]+' | sed 's/.*--/--/'; }

# What bash offers after the words given, as a user's Tab would.
offered() {
  bash -c '
    . /usr/share/bash-completion/bash_completion
    . "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _varnel varnel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" varnel "$@"
}

offered "" > "$work/top"
while IFS= read -r command; do
  grep -qF "*$command*" "$source" || missing "the manual does not tell of '$command'"
  first=${command%% *}
  grep -qx "$first" "$work/top" || missing "the completion does not offer '$first'"
  if [ "$command" != "$first" ]; then
    offered "$first" "" | grep -qx "${command#* }" ||
      missing "the completion does not offer '${command#* }' after '$first'"
  fi
  # shellcheck disable=SC2086
  offered $command -- > "$work/offered"
  # shellcheck disable=SC2086
  for option in $("$tool" $command --help | options_in); do
    grep -qF -- "*$option*" "$source" || missing "the manual does not tell of $option ($command)"
    grep -qxE -- "$option=?" "$work/offered" ||
      missing "the completion does not offer $option after '$command'"
  done
done < "$work/commands"

offered -- > "$work/offered"
for option in $("$tool" --help | options_in); do
  grep -qF -- "*$option*" "$source" || missing "the manual does not tell of $option"
  grep -qxE -- "$option=?" "$work/offered" || missing "the completion does not offer $option"
done
grep -q '^\.TH "varnel" "1"' "$page" || missing "$page is not a manual page"

# A partition's name, after --image and --disk, is one the command would
# find there: the images', and those of the disk's table, which the tool
# lists (root: a disk's partitions are loop devices). The tool is found as
# the completion finds it, on PATH.
if [ "$(id -u)" = 0 ] && command -v sgdisk > /dev/null; then
  truncate -s 32M "$work/disk.img"
  sgdisk -n 1:2048:+4M -c 1:boot -n 2:0:+8M -c 2:system "$work/disk.img" > /dev/null
  truncate -s 1M "$work/misc.img"
  tool_dir=$(cd "$(dirname "$tool")" && pwd)
  PATH="$tool_dir:$PATH" offered write --image "misc=$work/misc.img" --disk "$work/disk.img" "" |
    sort > "$work/offered"
  printf '%s\n' boot misc system | cmp -s - "$work/offered" ||
    missing "after --image and --disk the completion offers $(tr '\n' ' ' < "$work/offered")for boot, misc and system"
  PATH="$tool_dir:$PATH" offered erase --disk="$work/disk.img" s > "$work/offered"
  printf 'system\n' | cmp -s - "$work/offered" ||
    missing "after --disk= the completion offers $(tr '\n' ' ' < "$work/offered")for system"
else
  echo "the names of a disk's partitions are not checked: that needs root and sgdisk"
fi

if [ -s "$work/missing" ]; then
  cat "$work/missing"
  exit 1
fi
echo "manual and completion: the $(wc -l < "$work/commands") commands, each with its options, and the tool's options"
