# scripts/background-steps.bash: steps run in the background while the tests run
# (sourced by ./test, and by the test cmake/tests/background_steps/run).
#
#   behind STEP...    runs the steps one after another in the background, at the
#                     lowest priority, in a process group of their own. A step is
#                     "NAME|LOG|COMMAND": COMMAND (a function, without arguments)
#                     writes to LOG; when it ends, LOG.status holds its exit
#                     status and its start and end (seconds since 1970).
#   join NAME LOG     waits until the step of that log has ended, appends
#                     "NAME SECONDS" to the array `stages` and shows the log's end
#                     (on failure, the last 60 lines); returns the step's status.
#   stop_behind       ends the steps (a run that stops early calls it).
#
# The status file appears whole: it is written under another name and then
# renamed, so that join, which polls for it, never reads it half written (a
# redirection creates the file empty before the line is in it).

background_pid=

stop_behind() { [ -z "$background_pid" ] || kill -- "-$background_pid" 2>/dev/null || true; }

# put_status FILE LINE: FILE holds LINE, and no reader sees it before it does.
put_status() {
    echo "$2" >"$1.partial"
    mv -f "$1.partial" "$1"
}

behind() {
    local step log
    for step in "$@"; do
        log=$(cut -d '|' -f 2 <<<"$step")
        mkdir -p "$(dirname "$log")"
        rm -f "$log.status" "$log.status.partial"
        echo "== $(cut -d '|' -f 1 <<<"$step") (in the background, at the lowest priority; log: $log)"
    done
    set -m
    (
        renice -n 19 "$BASHPID" >/dev/null
        for step in "$@"; do
            IFS='|' read -r _ log command <<<"$step"
            t0=$(date +%s)
            rc=0
            "$command" >"$log" 2>&1 || rc=$?
            put_status "$log.status" "$rc $t0 $(date +%s)"
        done
    ) &
    background_pid=$!
    set +m
}

join() {
    local name=$1 log=$2
    [ -n "$background_pid" ] || return 0
    while [ ! -f "$log.status" ] && kill -0 "$background_pid" 2>/dev/null; do sleep 1; done
    local rc=1 t0=0 t1=0
    if [ -f "$log.status" ]; then
        read -r rc t0 t1 <"$log.status"
    else
        echo "$name: ended without an exit status" >&2
    fi
    stages+=("$name $((t1 - t0))")
    if [ "$rc" -ne 0 ]; then
        tail -n 60 "$log"
        echo "$name failed (log: $log)" >&2
    else
        tail -n 1 "$log"
    fi
    return "$rc"
}
