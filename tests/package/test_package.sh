#!/usr/bin/env bash
# The two Debian packages, unpacked into one temporary root (nothing is installed on the machine):
# each holds its own files, their programs run, the manual pages render without warnings and cover
# every command, each Depends names the package of every shared library its binary needs and the
# client's never the server, bash completion works from the installed file, and lintian (when
# installed) reports no errors and no warnings but the ones named below.
#   test_package.sh SOURCE_DIR RELEASE_BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

source "$(dirname "$0")/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "$client_deb" "$server_deb"; do dpkg-deb -x "$deb" "$work/root"; done

# Each package holds its own part: the server's program, page, unit and configuration are in
# ravix-local only, and the client never depends on the server.
server_files=$(dpkg-deb -c "$server_deb" | awk '{ print $NF }')
client_files=$(dpkg-deb -c "$client_deb" | awk '{ print $NF }')
for file in ./usr/bin/ravix-local ./usr/share/man/man1/ravix-local.1.gz ./lib/systemd/system/ravix-local.service \
  ./etc/ravix-local/ravix-local.conf ./usr/share/doc/ravix-local/local-api.md ./usr/share/doc/ravix-local/copyright; do
  grep -qxF "$file" <<<"$server_files" || fail "ravix-local lacks $file"
  grep -qxF "$file" <<<"$client_files" && fail "ravix holds $file"
done
for file in ./usr/bin/ravix ./usr/share/man/man1/ravix.1.gz ./usr/share/doc/ravix/copyright; do
  grep -qxF "$file" <<<"$client_files" || fail "ravix lacks $file"
done
dpkg-deb -f "$client_deb" Depends | grep -q ravix-local && fail "ravix depends on ravix-local"
usr=$work/root/usr
mkdir "$work/run"
cd "$work/run"

# The programs run from the package, and ravix's help names every group.
"$usr/bin/ravix" --help >"$work/help.txt" || fail "ravix --help exited with $?"
"$usr/bin/ravix-local" --help >/dev/null || fail "ravix-local --help exited with $?"
# The names under "Available Commands:" in a help text.
commands_in() { sed -n '/^Available Commands:/,/^$/s/^  \([A-Za-z]*\) .*/\1/p'; }
groups=
for child in $(commands_in <"$work/help.txt"); do
  [ "$child" != help ] && "$usr/bin/ravix" "$child" --help | grep -q '^Available Commands:' && groups+=" $child"
done
[ -n "$groups" ] || fail "ravix --help lists no groups"

# Every manual page renders without a warning, and each group's page shows each of its commands
# with its usage line, as `ravix GROUP --help` lists them.
render() { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$1"; }
man1=$usr/share/man/man1
for page in ravix ravix-local $(printf 'ravix-%s\n' $groups); do
  file=$man1/$page.1.gz
  if [ ! -f "$file" ]; then
    fail "no manual page $page(1)"
    continue
  fi
  warnings=$(render "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page(1) renders with warnings: $warnings"
done
for group in $groups; do
  # `man ravix-logUnit` finds the page by its name.
  found=$(MANPATH=$usr/share/man man -w "ravix-$group" 2>/dev/null) || true
  [ "$found" = "$man1/ravix-$group.1.gz" ] || fail "man finds '$found' for ravix-$group"
  text=$(render "$man1/ravix-$group.1.gz" 2>/dev/null) || continue
  for command in $("$usr/bin/ravix" "$group" --help | commands_in); do
    grep -qF "ravix $group $command [flags]" <<<"$text" || fail "ravix-$group(1) lacks the usage of $command"
  done
done

# Depends, computed at packaging time, names the package of every library each binary loads.
for pair in "ravix $client_deb" "ravix-local $server_deb"; do
  read -r program deb <<<"$pair"
  depends=$(dpkg-deb -f "$deb" Depends)
  depended=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
  for library in $(objdump -p "$usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }' | sort -u); do
    path=$(ldconfig -p | awk -v lib="$library" '!found && $1 == lib { print $NF; found = 1 }')
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null || true)
    owner=${owner%%:*}
    if [ -z "$owner" ]; then
      fail "no package owns $library ($path)"
    elif ! grep -qxF "$owner" <<<"$depended"; then
      fail "Depends of $program ($depends) lacks $owner, which holds $library"
    fi
  done
done

# Bash completion from the installed file, found where bash-completion looks for it, driven as
# the shell drives it (the shell splits words at "=").
completions=$usr/share/bash-completion/completions
printf 'config:\n    huadong1:\n        ak: a\n    prod-2:\n        ak: b\nother:\n    key: c\n' >config.yaml
complete_words() {
  bash -c '
    source "$1"; shift
    function=$(complete -p ravix | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    "$function" ravix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"' _ "$completions/ravix" "$@"
}
while IFS='|' read -r words expected; do
  read -ra list <<<"$words"
  [ "${words: -1}" = " " ] && list+=("")
  got=$(complete_words "${list[@]}")
  [ "$got" = "$expected" ] || fail "completing '$words' gave '$got', expected '$expected'"
done <<'CASES'
ravix pro|project
ravix project cre|createProject
ravix project createProject --pro|--project_name
ravix project listProject --config = |huadong1 prod-2
ravix project listProject --config = pr|prod-2
ravix project listProject -c |huadong1 prod-2
ravix help logU|logUnit
ravix help logUnit createL|createLogUnit
CASES
if [ -r /usr/share/bash-completion/bash_completion ]; then
  found=$(XDG_DATA_DIRS=$usr/share bash -c 'source /usr/share/bash-completion/bash_completion
    __load_completion ravix && complete -p ravix')
  [[ $found == *" ravix" ]] || fail "bash-completion does not load the completion of ravix from $completions"
fi

# zsh and fish, where they are installed: the zsh file parses, and fish completes from its file.
if command -v zsh >/dev/null; then
  zsh -n "$usr/share/zsh/vendor-completions/_ravix" || fail "the zsh completion does not parse"
fi
if command -v fish >/dev/null; then
  while IFS='|' read -r line expected; do
    got=$(fish -c 'source $argv[1]; complete -C $argv[2]' "$usr/share/fish/vendor_completions.d/ravix.fish" "$line" |
      cut -f1 | tr '\n' ' ')
    [ "$got" = "$expected " ] || fail "fish completing '$line' gave '$got', expected '$expected'"
  done <<'CASES'
ravix pro|project
ravix project createProject --pro|--project_name
ravix project listProject --config=|--config=huadong1 --config=prod-2
CASES
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$client_deb" "$server_deb" || fail "lintian reports errors or warnings"
fi

finish "package checks passed"
