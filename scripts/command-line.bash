# Sourced by ./run, ./test, .ci/run and the scripts, before they change folder or
# do anything else: every script reads its words here, alike. A script's usage
# is its opening comment.
#
#   build=build jobs=$(nproc)          # the defaults of the optional operands
#   command_line "--all [BUILD_DIR:build] [JOBS:jobs:1-1024]" "$@"
#
# The first word names what the script takes, in order:
#   --name           a flag: the variable `name` (dashes as "_") is 1 when given,
#                    else 0; `--name:var` names the variable
#   NAME:var         an operand, required, into `var`
#   [NAME:var]       an operand that may be left out (`var` keeps its default)
#   NAME:var:MIN-MAX a whole number from MIN to MAX (also in brackets)
#   [NAME...:array]  the remaining operands into the array `array` (maybe none);
#                    `[NAME...:array:as-given]` takes every word after the operands
#                    before it as it stands, options too (a tool's own words)
# Flags may stand anywhere among the operands; "--" ends them (the words after it
# are operands). --help (or -h) shows the usage on standard output and ends the
# script with 0. An option the script does not take, an operand missing or too
# many, or a number it refuses ends it with 2: what is wrong and the usage line
# on standard error, and nothing else runs.

# The opening comment of the script that runs, without its "# ".
script_usage() { awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; }

# The script's name in its messages: its path in the tree (run, scripts/fuzz-all).
script_name() {
    local tree script
    tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
    script=$(cd "$(dirname "$0")" && pwd -P)/$(basename "$0")
    echo "${script#"$tree"/}"
}

# The usage line, set by command_line.
command_line_synopsis=

# Ends the script: WHAT and the usage line on standard error, exit 2.
refuse_command_line() {
    local name
    name=$(script_name)
    echo "$name: $1" >&2
    echo "usage: $name${command_line_synopsis:+ $command_line_synopsis} (--help: more)" >&2
    exit 2
}

command_line() {
    local _cl_item _cl_optional _cl_name _cl_var _cl_kind _cl_word _cl_i _cl_ended=0
    local -a _cl_flags=() _cl_flag_vars=() _cl_names=() _cl_vars=() _cl_kinds=() _cl_optionals=() _cl_operands=()
    local _cl_rest_name= _cl_rest_var= _cl_rest_as_given=0 _cl_items
    read -r -a _cl_items <<<"$1"
    command_line_synopsis=
    for _cl_item in "${_cl_items[@]}"; do
        _cl_optional=0
        if [[ $_cl_item == \[*\] ]]; then
            _cl_optional=1
            _cl_item=${_cl_item:1:${#_cl_item}-2}
        fi
        command_line_synopsis+="${command_line_synopsis:+ }"
        IFS=: read -r _cl_name _cl_var _cl_kind <<<"$_cl_item"
        if [[ $_cl_name == --* ]]; then
            _cl_var=${_cl_var:-${_cl_name#--}}
            _cl_var=${_cl_var//-/_}
            _cl_flags+=("$_cl_name")
            _cl_flag_vars+=("$_cl_var")
            printf -v "$_cl_var" 0
            command_line_synopsis+="[$_cl_name]"
        elif [[ $_cl_name == *... ]]; then
            _cl_rest_name=$_cl_name
            _cl_rest_var=$_cl_var
            [ "$_cl_kind" != as-given ] || _cl_rest_as_given=1
            command_line_synopsis+="[$_cl_name]"
        else
            _cl_names+=("$_cl_name")
            _cl_vars+=("$_cl_var")
            _cl_kinds+=("$_cl_kind")
            _cl_optionals+=("$_cl_optional")
            if [ "$_cl_optional" = 1 ]; then command_line_synopsis+="[$_cl_name]"; else command_line_synopsis+=$_cl_name; fi
        fi
    done
    shift

    for _cl_word in "$@"; do
        if [ $_cl_ended = 0 ] && ! { [ $_cl_rest_as_given = 1 ] && [ ${#_cl_operands[@]} -ge ${#_cl_names[@]} ]; }; then
            case $_cl_word in
                --)
                    _cl_ended=1
                    continue
                    ;;
                -h | --help)
                    script_usage
                    exit 0
                    ;;
                -?*)
                    for _cl_i in "${!_cl_flags[@]}"; do
                        if [ "${_cl_flags[$_cl_i]}" = "$_cl_word" ]; then
                            printf -v "${_cl_flag_vars[$_cl_i]}" 1
                            continue 2
                        fi
                    done
                    refuse_command_line "unknown option '$_cl_word'"
                    ;;
            esac
        fi
        _cl_operands+=("$_cl_word")
    done

    for _cl_i in "${!_cl_names[@]}"; do
        _cl_name=${_cl_names[$_cl_i]}
        if [ "$_cl_i" -ge ${#_cl_operands[@]} ]; then
            [ "${_cl_optionals[$_cl_i]}" = 1 ] || refuse_command_line "$_cl_name is missing"
            continue
        fi
        _cl_word=${_cl_operands[$_cl_i]}
        _cl_kind=${_cl_kinds[$_cl_i]}
        if [ -n "$_cl_kind" ]; then
            # At most 9 digits: no number the shell cannot hold reaches its arithmetic.
            if ! [[ $_cl_word =~ ^[0-9]{1,9}$ ]] || [ $((10#$_cl_word)) -lt "${_cl_kind%-*}" ] ||
                [ $((10#$_cl_word)) -gt "${_cl_kind#*-}" ]; then
                refuse_command_line "$_cl_name must be a whole number from ${_cl_kind%-*} to ${_cl_kind#*-}, not '$_cl_word'"
            fi
            _cl_word=$((10#$_cl_word))
        fi
        printf -v "${_cl_vars[$_cl_i]}" '%s' "$_cl_word"
    done
    if [ ${#_cl_operands[@]} -gt ${#_cl_names[@]} ]; then
        [ -n "$_cl_rest_var" ] || refuse_command_line "unexpected word '${_cl_operands[${#_cl_names[@]}]}'"
        eval "$_cl_rest_var=(\"\${_cl_operands[@]:${#_cl_names[@]}}\")"
    elif [ -n "$_cl_rest_var" ]; then
        eval "$_cl_rest_var=()"
    fi
}
