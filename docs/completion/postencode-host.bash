# bash completion for postencode-host: commands, options, the keys of `set` and their
# values, files and folders where an option takes one.
#
# The commands, the options and the keys come from the program's own help texts (which
# never load the module), so the completion offers what the installed program takes.

# Prints the first word of each entry of one section ("Options:", "Subcommands:",
# "Keys:") of `postencode-host [COMMAND...] --help`.
_postencode_host_section() {
    local program=$1 heading=$2
    shift 2
    "$program" "$@" --help 2>/dev/null | awk -v heading="$heading:" '
        $0 == heading { inside = 1; next }
        inside && /^[^ ]/ { inside = 0 }
        inside && /^  [^ ]/ { print $1 }'
}

_postencode_host() {
    local program=${COMP_WORDS[0]}
    # The word being completed as the user sees it: bash splits "server=x" at "=", so the
    # candidates are whole words that lose the part before the last break again below.
    local line=${COMP_LINE:0:COMP_POINT}
    local current=${line##*[[:space:]]}
    local previous=${COMP_WORDS[COMP_CWORD-1]}
    [[ $previous == "=" || $previous == *"="* ]] && previous=""
    [[ ${COMP_WORDS[COMP_CWORD]} == "=" || ${COMP_WORDS[COMP_CWORD-1]} == "=" ]] && previous=""

    # The command (and the preset's subcommand) typed so far.
    local command="" subcommand="" word i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --module|--store|--password-env|--progress-interval|--dir|--server|--port|--user|--settle|--ignore|--finish-within) ((i++)); continue ;;
            -*) continue ;;
        esac
        if [[ -z $command ]]; then
            command=$word
        elif [[ $command == preset && -z $subcommand ]]; then
            subcommand=$word
        fi
    done

    local candidates=()
    case $previous in
        --module)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return ;;
        --store)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$current")
            return ;;
        --password-env)
            mapfile -t COMPREPLY < <(compgen -e -- "$current")
            return ;;
        --progress-interval|--dir|--port|--user|--settle|--ignore|--finish-within)
            COMPREPLY=()
            return ;;
        --server)
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$current")
            return ;;
    esac

    local path=()
    [[ -n $command ]] && path+=("$command")
    [[ -n $subcommand ]] && path+=("$subcommand")
    local options
    options=$(_postencode_host_section "$program" Options "${path[@]}" | tr ',' '\n')

    if [[ $current == -* ]]; then
        mapfile -t candidates < <(compgen -W "$options" -- "$current")
    elif [[ -z $command || ($command == preset && -z $subcommand) ]]; then
        mapfile -t candidates < <(compgen -W "$(_postencode_host_section "$program" Subcommands "${path[@]}")" \
            -- "$current")
    elif [[ $command == set ]]; then
        if [[ $current == *=* ]]; then
            # A key whose help gives its values as words joined by "|" (recycle=on|off,
            # publish=direct|rename) has them offered; any other value is the user's.
            local key=${current%%=*} entry values=()
            entry=$(_postencode_host_section "$program" Keys set | grep -m1 "^$key=")
            entry=${entry#*=}
            [[ $entry == *"|"* ]] && IFS='|' read -r -a values <<<"$entry"
            mapfile -t candidates < <(compgen -W "${values[*]/#/$key=}" -- "$current")
        else
            local keys
            keys=$(_postencode_host_section "$program" Keys set | sed 's/=.*/=/')
            mapfile -t candidates < <(compgen -W "$keys" -- "$current")
            compopt -o nospace 2>/dev/null
        fi
    elif [[ $command == watch ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t candidates < <(compgen -d -- "$current")
    elif [[ $command == upload || $command == preset ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t candidates < <(compgen -f -- "$current")
    fi

    # Give back only the part after the last word break bash cut the word at.
    local cut=${current%"${COMP_WORDS[COMP_CWORD]}"}
    COMPREPLY=()
    for word in "${candidates[@]}"; do
        COMPREPLY+=("${word#"$cut"}")
    done
}

complete -F _postencode_host postencode-host
