# bash completion for ostrell: commands, the options of the form a command takes (restore
# --volume offers the volume restore's, not the stack restore's), stack, volume and node names
# from the local engine (for restore --stack also the store's stacks with a backup run), the
# archive names of the volume's folder for --archive, the rclone names of OSTRELL_REMOTES for
# --from-remote and --remote, and the names of the status record for status --forget.
# Installed by `cmake --install` (share/bash-completion/completions/ostrell).

# The words after the command, up to the one being completed.
_ostrell_words()
{
    printf '%s\n' "${COMP_WORDS[@]:2:COMP_CWORD-2}"
}

# The value given to option $1 (the last one, "--opt value" or "--opt=value"); empty without.
_ostrell_value()
{
    local word previous= value=
    while IFS= read -r word; do
        if [ "$previous" = "$1" ]; then value=$word; fi
        case $word in "$1="*) value=${word#*=} ;; esac
        previous=$word
    done < <(_ostrell_words)
    printf '%s' "$value"
}

# Setting $1 as the program reads it: the environment's when set and not empty, else its line in
# the settings file (OSTRELL_CONFIG's, else /etc/ostrell/ostrell.conf; blanks and one pair of
# quotes around the value left out), else $2.
_ostrell_setting()
{
    local value
    if [ -n "${!1-}" ]; then
        printf '%s' "${!1}"
        return
    fi
    value=$(sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "${OSTRELL_CONFIG:-/etc/ostrell/ostrell.conf}" \
        2>/dev/null | tail -n 1)
    value=${value%"${value##*[![:space:]]}"}
    case $value in
        \"?*\" | \'?*\') value=${value:1:${#value}-2} ;;
    esac
    printf '%s' "${value:-$2}"
}

_ostrell_given()
{
    _ostrell_words | grep -qx -e "$1" -e "$1=.*"
}

# The stacks restore --stack takes: the engine's, and those of the store below OSTRELL_BACKUP_DIR
# that have a backup run (a stack that is not deployed, whose volumes the restore makes).
_ostrell_restore_stacks()
{
    local root
    docker stack ls --format '{{.Name}}' 2>/dev/null
    root=$(_ostrell_setting OSTRELL_BACKUP_DIR /media/nas/data/ostrell/)
    [ -d "$root" ] || return 0
    find "${root%/}" -mindepth 2 -maxdepth 2 -type f -name '*_run_*.json' -printf '%h\n' 2>/dev/null |
        sed 's|.*/||' | sort -u
}

# The names status --forget takes: the stacks of the status record below OSTRELL_BACKUP_DIR, and
# STACK/VOLUME for the volumes it holds.
_ostrell_recorded()
{
    local record
    record="${OSTRELL_BACKUP_DIR:-/media/nas/data/ostrell/}"
    record="${record%/}/.ostrell-status.json"
    [ -r "$record" ] || return 0
    # One member a line, each entry's "stack" before its "volume" (the record's keys are sorted).
    sed -n 's/^ *"\(stack\|volume\)": "\([^"\\]*\)",\{0,1\}$/\1 \2/p' "$record" 2>/dev/null |
        awk '$1 == "stack" { stack = $2; print stack } $1 == "volume" && NF == 2 { print stack "/" $2 }' | sort -u
}

# The archives of the volume being restored, plain or encrypted (".age"): its folder is --from's,
# else the volume's name up to its first "_", below OSTRELL_BACKUP_DIR.
_ostrell_archives()
{
    local volume from root folder
    volume=$(_ostrell_value --volume)
    [ -n "$volume" ] || return 0
    from=$(_ostrell_value --from)
    root=$(_ostrell_setting OSTRELL_BACKUP_DIR /media/nas/data/ostrell/)
    folder="${root%/}/${from:-${volume%%_*}}/$volume"
    [ -d "$folder" ] || return 0
    find "$folder" -mindepth 1 -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' \
        -o -name '*.zip.age' -o -name '*.tar.gz.age' \) -printf '%f\n' 2>/dev/null | sort
}

# The rclone names of the remote paths in OSTRELL_REMOTES ("NAME:path, ..."), each once; nothing
# when it is unset. The name alone is what the options take: a path's ":" splits bash's words.
_ostrell_remotes()
{
    local remotes
    remotes=$(_ostrell_setting OSTRELL_REMOTES "")
    [ -n "$remotes" ] || return 0
    tr ',' '\n' <<<"$remotes" | sed -n 's/^[[:space:]]*\([A-Za-z0-9_.][A-Za-z0-9_.-]*\):.*/\1/p' | sort -u
}

_ostrell()
{
    local cur prev command
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=${COMP_WORDS[1]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "backup restore list prune status check recover --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --stack)
            if [ "$command" = restore ]; then
                COMPREPLY=($(compgen -W "$(_ostrell_restore_stacks)" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$(docker stack ls --format '{{.Name}}' 2>/dev/null)" -- "$cur"))
            fi
            return ;;
        --volume)
            COMPREPLY=($(compgen -W "$(docker volume ls -q 2>/dev/null)" -- "$cur"))
            return ;;
        --node)
            COMPREPLY=($(compgen -W "$(docker node ls --format '{{.Hostname}}' 2>/dev/null)" -- "$cur"))
            return ;;
        --archive)
            COMPREPLY=($(compgen -W "$(_ostrell_archives)" -- "$cur"))
            return ;;
        --from-remote|--remote)
            COMPREPLY=($(compgen -W "$(_ostrell_remotes)" -- "$cur"))
            return ;;
        --forget)
            COMPREPLY=($(compgen -W "$(_ostrell_recorded)" -- "$cur"))
            return ;;
        --exclude-stack)
            COMPREPLY=($(compgen -W "$(docker stack ls --format '{{.Name}}' 2>/dev/null)" -- "$cur"))
            return ;;
        --at|--keep|--folder|--from|--max-age)
            return ;;
    esac
    # Before the form is chosen every way in is offered; after it, that form's options.
    local options=
    case $command in
        backup)
            if _ostrell_given --volume; then options="--folder --dry-run"
            elif _ostrell_given --all-stacks; then options="--exclude-stack --keep --dry-run"
            elif _ostrell_given --stack; then options="--keep --dry-run"
            else options="--stack --all-stacks --volume --folder --keep --dry-run"
            fi ;;
        restore)
            if _ostrell_given --volume; then options="--from --archive --node --from-remote --merge --yes"
            elif _ostrell_given --stack; then options="--at --node --from-remote --merge --yes"
            else options="--stack --volume --at --from --archive --node --from-remote --merge --yes"
            fi ;;
        list) options="--stack --remote" ;;
        prune) options="--keep --remote --dry-run" ;;
        status)
            if _ostrell_given --forget; then options=
            elif _ostrell_given --stack || _ostrell_given --max-age; then options="--stack --max-age"
            else options="--stack --max-age --forget"
            fi ;;
    esac
    # An option given once is not offered again (--stack NAME... takes all its names at once).
    local option left=
    for option in $options; do
        _ostrell_given "$option" || left="$left $option"
    done
    COMPREPLY=($(compgen -W "$left --help" -- "$cur"))
}
complete -F _ostrell ostrell
