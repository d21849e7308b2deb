# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The real-driver benchmark's table, from the lines guest_bench time wrote:
#   LABEL WALL_US USER_US SYS_US TERMINAL_BYTES EXIT_STATUS
# or "LABEL wrong-image" when a read did not give the disk's bytes, "LABEL
# wrong-disk" when a write did not leave the image's bytes on the disk. For each
# label: the median, least and largest wall time over the runs, the median
# CPU time in the guest, and the median's excess per sector over the
# fastest dd in the same direction (the floor the driver and the emulated
# controller set). With -v markdown=1 the table is in Markdown.
function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) {
        t = a[i]
        for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
        a[j + 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
$2 == "wrong-image" || $2 == "wrong-disk" { bad[$1] = $2; next }
NF == 6 {
    if (!($1 in runs)) order[++labels] = $1
    k = ++runs[$1]
    wall[$1, k] = $2 / 1e6
    cpu[$1, k] = ($3 + $4) / 1e6
    term[$1] = $5
    if ($6 != 0) failed[$1] = $6
}
END {
    for (l = 1; l <= labels; l++) {
        name = order[l]
        n = runs[name]
        split("", w); split("", c)
        for (k = 1; k <= n; k++) { w[k] = wall[name, k]; c[k] = cpu[name, k] }
        med[name] = median(w, n); lo[name] = w[1]; hi[name] = w[n]
        cmed[name] = median(c, n)
        dir = name ~ /write/ ? "write" : "read"
        if (name ~ /^dd-/ && (!(dir in floor) || med[name] < floor[dir])) floor[dir] = med[name]
    }
    if (markdown) {
        print "| Run | Wall s (median) | Least | Most | Guest CPU s | Over best dd | Terminal bytes |"
        print "|---|---|---|---|---|---|---|"
    } else {
        printf "%-28s %5s %9s %9s %9s %9s %14s %10s\n", "", "runs", "wall s", "least", "most", \
            "guest CPU", "over best dd", "terminal"
    }
    for (l = 1; l <= labels; l++) {
        name = order[l]
        dir = name ~ /write/ ? "write" : "read"
        extra = (dir in floor) ? sprintf("%+.0f us/sec", (med[name] - floor[dir]) * 1e6 / 1600) : "-"
        note = (name in bad) ? (bad[name] == "wrong-disk" ? "  WRONG DISK" : "  WRONG IMAGE") : ""
        note = note ((name in failed) ? "  EXIT STATUS " failed[name] : "")
        if (markdown) {
            sub(/ us\/sec/, " µs/sector", extra)
            printf "| %s%s | %.2f | %.2f | %.2f | %.2f | %s | %s |\n", name, note, med[name], \
                lo[name], hi[name], cmed[name], extra, term[name] ? term[name] : "-"
        } else {
            printf "%-28s %5d %9.3f %9.3f %9.3f %9.3f %14s %10d%s\n", name, runs[name], med[name], \
                lo[name], hi[name], cmed[name], extra, term[name], note
        }
    }
}
