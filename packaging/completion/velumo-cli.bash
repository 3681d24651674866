# bash completion for velumo-cli                          -*- shell-script -*-

# Host names the running instance knows (velumo or velumo-cli serve).
_velumo_cli_hosts() {
    velumo-cli hosts 2>/dev/null | awk '{ print $1 }'
}

_velumo_cli() {
    local cur prev words cword
    _init_completion || return

    local commands="serve send message hosts probe"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        serve | send | message | hosts | probe)
            command=${words[i]}
            break
            ;;
        esac
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands --help -h --version" -- "$cur"))
        return
    fi

    case $prev in
    --port)
        return
        ;;
    --save-dir)
        _filedir -d
        return
        ;;
    --name)
        return
        ;;
    esac

    # The words after the command that are not options: the address first.
    local operands=0 ended=""
    for ((i = i + 1; i < cword; i++)); do
        case ${words[i]} in
        --) ended=1 ;;
        --port | --save-dir | --name) [[ -z $ended ]] && ((i++)) ;;
        -*) [[ -n $ended ]] && ((operands++)) ;;
        *) ((operands++)) ;;
        esac
    done

    if [[ $cur == -* && -z $ended && ! ($command == message && $operands -gt 0) ]]; then
        local options="--help -h --version"
        case $command in
        serve) options+=" --json --save-dir --name" ;;
        send) options+=" --port --quiet -q --json --" ;;
        message) options+=" --port" ;;
        hosts) options+=" --json" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $command in
    send)
        if ((operands == 0)); then
            COMPREPLY=($(compgen -W "$(_velumo_cli_hosts)" -- "$cur"))
        else
            _filedir
        fi
        ;;
    message)
        ((operands == 0)) && COMPREPLY=($(compgen -W "$(_velumo_cli_hosts)" -- "$cur"))
        ;;
    esac
} &&
    complete -F _velumo_cli velumo-cli
