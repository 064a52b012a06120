# Sourced by the parts of scripts/services (not a part itself: it does not end in .sh).

# Ended, or a zombie: the programs outlive the script that started them, so whoever adopted
# them reaps them, at times seconds later; waiting for that made a restart take about 8 s.
gone() {
    local state
    state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)"
    [ -z "$state" ] || [ "$state" = Z ]
}

# Asks the process to end, waits up to 5 s, then kills it.
stop_pid() {  # pid
    local pid="$1"
    [ -n "$pid" ] || return 0
    if kill "$pid" 2>/dev/null; then
        for _ in $(seq 1 50); do gone "$pid" && break; sleep 0.1; done
        gone "$pid" || kill -9 "$pid" 2>/dev/null || true
    fi
}

stop_pid_file() {  # file holding a pid; removed
    local file="$1"
    [ -f "$file" ] || return 0
    stop_pid "$(cat "$file")"
    rm -f "$file"
}

# Starts an Xvfb with one screen of the given size; prints its display number. Xvfb picks a free
# display itself and writes its number to the descriptor, so a display that belongs to somebody
# else is never adopted. Its pid goes to FOLDER/xvfb.pid, its output to FOLDER/xvfb.log.
start_xvfb() {  # folder, WIDTHxHEIGHT
    local d="$1" size="$2"
    rm -f "$d/xvfb.fifo"
    mkfifo "$d/xvfb.fifo"
    Xvfb -displayfd 3 -noreset +extension RANDR -screen 0 "${size}x24" -nolisten tcp \
        3>"$d/xvfb.fifo" >"$d/xvfb.log" 2>&1 &
    echo $! > "$d/xvfb.pid"
    local n=""
    if read -r -t 10 n <"$d/xvfb.fifo"; then :; fi
    rm -f "$d/xvfb.fifo"
    [ -n "$n" ] || return 1
    echo "$n"
}

# Starts services 0..COUNT-1 at once, each in a subshell of its own (a failure ends only that
# one); when any fails, stops them all. The part defines start_one N and stop_all.
start_pool() {  # count
    local pids=() ok=1 n pid
    for ((n = 0; n < $1; n++)); do (start_one "$n") & pids+=($!); done
    for pid in "${pids[@]}"; do wait "$pid" || ok=""; done
    [ -n "$ok" ] || { stop_all; return 1; }
}
