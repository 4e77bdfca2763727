# Sourced by the helpers that lay a private /tmp (mounts.sh --tmp, host.sh --tmp). Defines
#
#   replace_tmp STAGE [KEEP...]    STAGE, a directory (or the mount point of a fresh tmpfs), is seen as /tmp
#
# The new /tmp must not hide what the run still needs from the old one: each KEEP and, wherever the
# checkout lies (a clone under /tmp included), the checkout itself (the fakes, the suites), the karvo
# under test ($KARVO_BIN) and CTest's build folder ($KARVO_CTEST_DIR). Each of those that lies under
# /tmp is bound into STAGE at its own place first, while its path still leads to it, and STAGE then
# goes over /tmp with everything bound in it. A bind mount keeps its own flags: a kept folder stays
# executable under a noexec tmpfs. Runs inside a private mount namespace only.

private_tmp_lib=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

replace_tmp() {
    local stage=$1
    shift
    local wanted=("$@" "${private_tmp_lib%/tests/fakes/lib}")
    [[ -n ${KARVO_BIN:-} ]] && wanted+=("$(dirname -- "$KARVO_BIN")")
    [[ -n ${KARVO_CTEST_DIR:-} ]] && wanted+=("$KARVO_CTEST_DIR")

    # Physical paths under /tmp, each once, none inside another kept one.
    local path real keep=() other inside
    for path in "${wanted[@]}"; do
        real=$(cd -P -- "$path" 2>/dev/null && pwd) || continue
        [[ $real == /tmp/?* ]] || continue
        keep+=("$real")
    done
    local kept=()
    for path in "${keep[@]}"; do
        inside=0
        for other in "${keep[@]}"; do
            [[ $path != "$other" && $path == "$other"/* ]] && inside=1
        done
        for other in "${kept[@]}"; do
            [[ $path == "$other" ]] && inside=1
        done
        ((inside)) || kept+=("$path")
    done

    for path in "${kept[@]}"; do
        mkdir -p -- "$stage/${path#/tmp/}"
        mount --rbind -- "$path" "$stage/${path#/tmp/}"
    done
    mount --rbind -- "$stage" /tmp
}
