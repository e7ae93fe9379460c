# bash completion for ostrell: commands, their options, and stack, volume and node names from
# the local engine. Install: cp completion/ostrell.bash /etc/bash_completion.d/ostrell
_ostrell()
{
    local cur prev command
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=${COMP_WORDS[1]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "backup restore list prune status --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --stack)
            COMPREPLY=($(compgen -W "$(docker stack ls --format '{{.Name}}' 2>/dev/null)" -- "$cur"))
            return ;;
        --volume)
            COMPREPLY=($(compgen -W "$(docker volume ls -q 2>/dev/null)" -- "$cur"))
            return ;;
        --node)
            COMPREPLY=($(compgen -W "$(docker node ls --format '{{.Hostname}}' 2>/dev/null)" -- "$cur"))
            return ;;
        --at|--keep|--folder|--from|--archive|--max-age)
            return ;;
    esac
    local options
    case $command in
        backup) options="--stack --all-stacks --volume --folder --keep --dry-run" ;;
        restore) options="--stack --at --volume --from --archive --node --merge --yes" ;;
        list) options="--stack" ;;
        prune) options="--keep --dry-run" ;;
        status) options="--stack --max-age" ;;
    esac
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
}
complete -F _ostrell ostrell
