# bash completion for pylo-store: options, commands, log levels and files.
# Installed as share/bash-completion/completions/pylo-store.

_pylo_store() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options="--help --help-all --version --endpoint --sync --json --log-level --timeout --token-file"
    local upload_options="--jobs --retries --recursive --follow-links --verify --no-cache --dry-run --include --exclude
        --files-from --null --json-lines"
    # Options that take the next word as their value.
    local valued="--endpoint --log-level --timeout --token-file --jobs --retries --include --exclude --files-from"
    case $prev in
    --log-level)
        mapfile -t COMPREPLY < <(compgen -W "debug info warn error off" -- "$cur")
        return
        ;;
    --token-file | --files-from)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    --endpoint | --timeout | --jobs | --retries | --include | --exclude)
        COMPREPLY=()
        return
        ;;
    esac
    local i command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        local word=${COMP_WORDS[i]}
        if [[ " $valued " == *" $word "* ]]; then
            ((i++))
        elif [[ $word != -* ]]; then
            command=$word
            break
        fi
    done
    if [[ $cur == -* ]]; then
        [[ -z $command || $command == upload ]] && options+=" $upload_options"
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [[ -z $command ]]; then
        mapfile -t COMPREPLY < <(compgen -W "object-key policy upload" -- "$cur")
    elif [[ $command == upload ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    else
        COMPREPLY=()
    fi
}
complete -o filenames -F _pylo_store pylo-store
