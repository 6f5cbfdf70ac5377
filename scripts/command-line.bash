# Sourced by ./run, ./test and the scripts, before they change folder: their
# command lines read alike. A script's usage is its opening comment.
#
#   command_line_options "--demo --offscreen" "$@"
#
# The words are read in order: --help (or -h) shows the usage on standard output
# and ends the script with 0; a word that begins with "-" and is none of the
# options named ends it with 2, after what is wrong on standard error. Words
# after "--" and the script's other words (operands) are the script's to check
# (refuse_command_line ends it likewise).

# The opening comment of the script that runs, without its "# ".
script_usage() { awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; }

# Ends the script: WHAT on standard error, exit 2.
refuse_command_line() {
    echo "$(basename "$0"): $1 ($0 --help: the usage)" >&2
    exit 2
}

command_line_options() {
    local allowed=" $1 " word
    shift
    for word in "$@"; do
        case $word in
            --) return 0 ;;
            -h | --help) script_usage; exit 0 ;;
            -?*) [[ $allowed == *" $word "* ]] || refuse_command_line "unknown option '$word'" ;;
        esac
    done
}
