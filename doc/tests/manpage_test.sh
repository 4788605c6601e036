#!/usr/bin/env bash
# Checks the manual pages: groff and man render them without a warning, cellprobe(1) has an
# entry for every command and option of the program's own help, and each page documents every
# environment variable its program's sources read.
# Usage: manpage_test.sh PAGE_DIR CELLPROBE_PROGRAM SOURCE_ROOT
set -uo pipefail
pages=$1 cellprobe=$2 sources=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for page in "$pages/cellkeeper.8" "$pages/cellprobe.1"; do
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$out" ] || fail "groff -man -ww -z $page: $out"
    rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$pages/man-stderr.txt") ||
        fail "man -l $page failed"
    [ -s "$pages/man-stderr.txt" ] && fail "man -l $page: $(cat "$pages/man-stderr.txt")"
    grep -q '^NAME' <<<"$rendered" || fail "man -l $page rendered no NAME section"
done

# An entry of the page: a line ".B word" or ".BR word ..." (roff writes "-" as "\-").
has_entry() {  # page word
    local w=${2//-/\\\\-}
    grep -qE "^\.BR? ${w}( |$)" "$1"
}

# Commands and options as the help lists them: "  word   description".
words=$("$cellprobe" --help | sed -nE 's/^  ([a-z-]+) .*/\1/p')
[ -n "$words" ] || fail "no command found in the output of $cellprobe --help"
for w in $words; do
    has_entry "$pages/cellprobe.1" "$w" || fail "cellprobe.1 has no entry for '$w'"
done

# Variables read through getenv (and cellprobe's env_or) outside the tests.
nvars=0
for program_page in cellkeeper:cellkeeper.8 cellprobe:cellprobe.1; do
    program=${program_page%%:*} page=${program_page#*:}
    vars=$(grep -rhoE --include='*.cpp' --exclude-dir=tests '(getenv|env_or)\("[A-Z_]+"' \
        "$sources/$program" | sed -E 's/.*\("([A-Z_]+)"/\1/' | sort -u)
    [ -n "$vars" ] || fail "no environment variable found under $sources/$program"
    for v in $vars; do
        nvars=$((nvars + 1))
        grep -qE "^\.BR? (.*[ \"])?${v}([ \"]|$)" "$pages/$page" || fail "$page does not document $v"
    done
done

((failures == 0)) && echo "manual pages: render cleanly; $(wc -w <<<"$words") cellprobe words and" \
    "$nvars environment variables documented"
exit $((failures != 0))
