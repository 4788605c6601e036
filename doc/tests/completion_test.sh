#!/usr/bin/env bash
# Drives the cellprobe completion in a fresh non-interactive bash: the completion is
# registered for cellprobe, and each command line below completes to exactly the words given.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
file=$1
[ -r "$file" ] || { echo "cannot read $file" >&2; exit 1; }

# complete_line LINE: the completions for LINE, whose last word is the one being completed
# (an empty last word when LINE ends with a space), sorted, on one line.
complete_line() {
    bash --norc --noprofile -c '
        set -u
        . "$1"
        read -r -a COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$2
        COMP_POINT=${#2}
        _cellprobe cellprobe "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ $//"
    ' complete-test "$file" "$1"
}

failures=0
registered=$(bash --norc --noprofile -c '. "$1"; complete -p cellprobe' complete-test "$file")
if [ "$registered" != "complete -F _cellprobe cellprobe" ]; then
    echo "FAIL: complete -p cellprobe gives: $registered" >&2
    failures=$((failures + 1))
fi

# command line | expected completions
cases=(
    "cellprobe |doctor drill flags help hold logs metrics power poweroff record stats status watch"
    "cellprobe rec|record"
    "cellprobe dr|drill"
    "cellprobe record --|--seconds"
    "cellprobe record /dev/nul|/dev/null"
    "cellprobe record x.csv --seconds |"
    "cellprobe m|metrics"
    "cellprobe metrics |--output"
    "cellprobe metrics --o|--output"
    "cellprobe --output /nonexistent/x.prom m|metrics"
    "cellprobe st|stats status"
    "cellprobe po|power poweroff"
    "cellprobe --json st|stats status"
    "cellprobe --verbose w|watch"
    "cellprobe -|--help --json -h"
    "cellprobe --j|--json"
    "cellprobe status |--json"
    "cellprobe stats --|--json"
    "cellprobe --json power |--json"
    "cellprobe watch |"
    "cellprobe doctor --|"
    "cellprobe hold |"
    "cellprobe logs 4|"
    "cellprobe --help |"
    "cellprobe x|"
)
for c in "${cases[@]}"; do
    line=${c%%|*}
    want=${c#*|}
    got=$(complete_line "$line")
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$line' completes to '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
done
# After --output, file names.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/zeva-cellkeeper.prom" "$dir/other"
got=$(complete_line "cellprobe metrics --output $dir/z")
if [ "$got" != "$dir/zeva-cellkeeper.prom" ]; then
    echo "FAIL: --output completes to '$got', expected the file name" >&2
    failures=$((failures + 1))
fi

((failures == 0)) && echo "completion: ${#cases[@]} command lines complete as expected"
exit $((failures != 0))
