#!/usr/bin/env bash
# Checks the manual pages: groff and man render them without a warning, each names the
# project's version, cellprobe(1) has an entry for every command and option of the program's
# own help, each page documents every environment variable its program's sources read, and
# cellkeeper-dbus(7) every member of org.kovra.Battery1 and every failure text callers get.
# Usage: manpage_test.sh PAGE_DIR CELLPROBE_PROGRAM SOURCE_ROOT VERSION
set -uo pipefail
pages=$1 cellprobe=$2 sources=$3 version=$4
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for page in "$pages/cellkeeper.8" "$pages/cellkeeper-dbus.7" "$pages/cellprobe.1"; do
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
    # .TH NAME SECTION DATE "PROGRAM VERSION" ...
    grep -qE "^\.TH [A-Z-]+ [0-9] [0-9-]+ \"[a-z]+ ${version//./\\.}\"" "$page" ||
        fail "$page does not name version $version on its .TH line"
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

# cellkeeper-dbus(7): an entry (".B Name" or ".BR Name ...") for each member the interface
# declares, and every failure text of the engine and of the bus handlers, in bold.
members=$(grep -hoE '(method|signal|property)\("[A-Za-z]+"' "$sources/cellkeeper/dbus/battery1.cpp" |
    sed -E 's/.*\("([A-Za-z]+)"/\1/' | sort -u)
[ -n "$members" ] || fail "no member found in battery1.cpp"
for m in $members; do
    has_entry "$pages/cellkeeper-dbus.7" "$m" || fail "cellkeeper-dbus.7 has no entry for '$m'"
done
texts=$(sed -nE 's/^inline constexpr std::string_view k[A-Za-z]+ = "(.*)";$/\1/p' \
    "$sources/cellkeeper/engine/types.hpp")
[ -n "$texts" ] || fail "no failure text found in types.hpp"
while IFS= read -r t; do
    grep -qF ".B \"${t//-/\\-}\"" "$pages/cellkeeper-dbus.7" ||
        fail "cellkeeper-dbus.7 has no entry for the failure text '$t'"
done <<<"$texts"

((failures == 0)) && echo "manual pages: render cleanly; $(wc -w <<<"$words") cellprobe words," \
    "$nvars environment variables, $(wc -w <<<"$members") interface members and" \
    "$(wc -l <<<"$texts") failure texts documented"
exit $((failures != 0))
