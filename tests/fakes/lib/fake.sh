# The one body of every fake platform program. tests/fakes/bin/<prog> sources it:
#
#   source "${BASH_SOURCE[0]%/*}/../lib/fake.sh" PROG "$@"
#
# A call is first recorded: [PROG, ARG...] as one JSON line appended to $KARVO_FAKE_LOG (if set).
# Bytes that are not UTF-8 are written as they are, so a reader decoding with surrogateescape
# gets back the exact argv.
#
# The answer then comes from $KARVO_FAKE_SCENARIO/PROG/ (calls of PROG are counted from 1):
#   N/stdout N/stderr N/status   the answer to the N-th call
#   handler                      an executable run with the arguments, for fakes that keep state;
#                                it sees KARVO_FAKE_PROG and KARVO_FAKE_CALL
#   stdout stderr status         the answer to every other call
# With none of these the fake runs its fake_default function when it defined one before sourcing
# this file, else prints nothing and succeeds.
#
# sudo without an answer of its own runs the command that follows its options, so that the fake of
# that program records and answers as well. With KARVO_FAKE_SUDO_PATH set, it runs it with that
# PATH, as the real sudo runs commands with its secure_path: a test that lets a real platform
# program (ufw in a network namespace) do the work sets it to sudo's, and karvo's own PATH stays
# the hermetic one. `-u USER` fails as sudo does when the user database has no USER; run as root,
# the fake then runs the command as USER with USER's groups. A user named in KARVO_FAKE_SUDO_USERS
# (space-separated) that the database lacks stands for one the other fakes pretend exists (a fake
# `id`): the command runs unchanged.
#
# With KARVO_FAKE_SUDO_PASSWORD set, sudo asks for it as the real one does of a user other than
# root. A ticket (the file $KARVO_FAKE_SCENARIO/.sudo-ticket) spares the asking; without one, -n
# refuses ("sudo: a password is required", exit 1), and -v or a command asks on /dev/tty
# ("[sudo] password for USER: ", three tries, "Sorry, try again." between them, then "sudo: 3
# incorrect password attempts", exit 1) and keeps a ticket, unless KARVO_FAKE_SUDO_NO_TICKET is
# set (sudo's timestamp_timeout=0). With no terminal to ask on it says so, as sudo does, exit 1.
# The programs named in KARVO_FAKE_SUDO_NOPASSWD (space-separated) need no password (NOPASSWD).

# Sets REPLY to $1 as a JSON string.
fake_json_string() {
    # Byte-wise: a character class must never swallow a multi-byte sequence.
    local LC_ALL=C s=$1 out='' c i
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    if [[ $s == *[[:cntrl:]]* ]]; then
        for ((i = 0; i < ${#s}; i++)); do
            c=${s:i:1}
            case $c in
                $'\n') c='\n' ;;
                $'\t') c='\t' ;;
                [[:cntrl:]]) printf -v c '\\u%04x' "'$c" ;;
            esac
            out+=$c
        done
        s=$out
    fi
    REPLY="\"$s\""
}

# Appends the call to the log and sets fake_call to its number. Under a lock: karvo may run the
# same program from several threads, and the log order must match the call numbers.
fake_record() {
    fake_call=0
    [[ -n ${KARVO_FAKE_LOG:-} || -n ${KARVO_FAKE_SCENARIO:-} ]] || return 0

    local line a lock_fd
    fake_json_string "$fake_prog"
    line=$REPLY
    for a in "$@"; do
        fake_json_string "$a"
        line+=",$REPLY"
    done

    if [[ -n ${KARVO_FAKE_LOG:-} ]]; then
        exec {lock_fd}>>"$KARVO_FAKE_LOG"
    else
        exec {lock_fd}>>"$KARVO_FAKE_SCENARIO/.lock"
    fi
    flock "$lock_fd"
    [[ -n ${KARVO_FAKE_LOG:-} ]] && printf '[%s]\n' "$line" >&"$lock_fd"
    if [[ -n ${KARVO_FAKE_SCENARIO:-} ]]; then
        local counter=$KARVO_FAKE_SCENARIO/.count-$fake_prog
        [[ -f $counter ]] && read -r fake_call <"$counter"
        fake_call=$((${fake_call:-0} + 1))
        printf '%d\n' "$fake_call" >"$counter"
    fi
    exec {lock_fd}>&-
}

# Prints the answer kept in directory $1 and exits with its status.
fake_reply() {
    local status=0
    [[ -s $1/stderr ]] && cat -- "$1/stderr" >&2
    [[ -s $1/stdout ]] && cat -- "$1/stdout"
    [[ -f $1/status ]] && { read -r status <"$1/status" || true; }
    exit "${status:-0}"
}

# Answers the call when the scenario holds an answer for it; returns when it holds none.
fake_answer() {
    [[ -n ${KARVO_FAKE_SCENARIO:-} ]] || return 0
    local dir=$KARVO_FAKE_SCENARIO/$fake_prog
    [[ -d $dir ]] || return 0
    if [[ -d $dir/$fake_call ]]; then
        fake_reply "$dir/$fake_call"
    elif [[ -x $dir/handler ]]; then
        KARVO_FAKE_PROG=$fake_prog KARVO_FAKE_CALL=$fake_call exec "$dir/handler" "$@"
    elif [[ -e $dir/stdout || -e $dir/stderr || -e $dir/status ]]; then
        fake_reply "$dir"
    fi
}

# Whether the caller may go on: KARVO_FAKE_SUDO_PASSWORD's asking (above) for the program $3
# (none for -v), $1 set for -n, $2 for -v.
fake_sudo_authenticate() {
    local non_interactive=$1 validate=$2 program=${3:-} ticket tty typed try who
    [[ -n ${KARVO_FAKE_SUDO_PASSWORD:-} ]] && ((EUID != 0)) || return 0
    if ((!validate)) && [[ -n $program && " ${KARVO_FAKE_SUDO_NOPASSWD:-} " == *" $program "* ]]; then
        return 0
    fi
    ticket=$KARVO_FAKE_SCENARIO/.sudo-ticket
    [[ -f $ticket ]] && return 0
    if ((non_interactive)); then
        echo "sudo: a password is required" >&2
        exit 1
    fi
    if ! { exec {tty}<>/dev/tty; } 2>/dev/null; then
        echo "sudo: a terminal is required to read the password; either use the -S option to read from" \
            "standard input or configure an askpass helper" >&2
        echo "sudo: a password is required" >&2
        exit 1
    fi
    who=$(/usr/bin/id -un 2>/dev/null) || who=$EUID
    for try in 1 2 3; do
        printf '[sudo] password for %s: ' "$who" >&"$tty"
        IFS= read -r -s -u "$tty" typed || typed=
        printf '\n' >&"$tty"
        if [[ $typed == "$KARVO_FAKE_SUDO_PASSWORD" ]]; then
            [[ -n ${KARVO_FAKE_SUDO_NO_TICKET:-} ]] || : >"$ticket"
            exec {tty}>&-
            return 0
        fi
        ((try < 3)) && echo "Sorry, try again." >&"$tty"
    done
    echo "sudo: 3 incorrect password attempts" >&2
    exit 1
}

# Runs what follows sudo's options and settings.
fake_sudo_run() {
    local user="" as=() entry gid non_interactive=0 validate=0
    while (($#)); do
        case $1 in
            --)
                shift
                break
                ;;
            --user=*)
                user=${1#--user=}
                shift
                ;;
            -n | --non-interactive)
                non_interactive=1
                shift
                ;;
            -v | --validate)
                validate=1
                shift
                ;;
            # The options that take a value as the next argument.
            -u | -g | -p | -C | -D | -U | -r | -t | -T)
                (($# >= 2)) || { echo "sudo: option requires an argument -- '${1#-}'" >&2; exit 1; }
                [[ $1 == -u ]] && user=$2
                shift 2
                ;;
            -*) shift ;;
            [A-Za-z_]*=*)
                export "${1?}"
                shift
                ;;
            *) break ;;
        esac
    done
    if [[ -n $user ]]; then
        if entry=$(/usr/bin/getent passwd -- "$user"); then
            IFS=: read -r _ _ _ gid _ <<<"$entry"
            ((EUID == 0)) && as=(/usr/bin/setpriv "--reuid=$user" "--regid=$gid" --init-groups --)
        elif [[ " ${KARVO_FAKE_SUDO_USERS:-} " != *" $user "* ]]; then
            echo "sudo: unknown user $user" >&2
            exit 1
        fi
    fi
    fake_sudo_authenticate "$non_interactive" "$validate" "${1:-}"
    (($#)) || exit 0
    [[ -n ${KARVO_FAKE_SUDO_PATH:-} ]] && export PATH=$KARVO_FAKE_SUDO_PATH
    if ! command -v -- "$1" >/dev/null; then
        echo "sudo: $1: command not found" >&2
        exit 1
    fi
    exec "${as[@]}" "$@"
}

fake_prog=$1
shift
fake_record "$@"
fake_answer "$@"
[[ $fake_prog == sudo ]] && fake_sudo_run "$@"
declare -F fake_default >/dev/null && fake_default "$@"
exit 0
