# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The case of the real-driver timing benchmark in the QEMU guest (run by
# scripts/bench.sh through scripts/guest.sh with the controller's ports
# traced, guest_bench and source.dsk in /root, the disk of source.dsk in
# drive A:). Each run is begun by a mark in the trace (guest_bench mark) and
# ended by another, so that what happens between runs (the disk zeroed
# before a write, the write checked after it) is a segment of its own, which
# bench/trace_replay is told to leave out. The runs' labels are the lines
# of /tmp/labels, saved for the host with the runs' outcomes in /tmp/log.
load_floppy || exit 1
B=/root/guest_bench
SRC=/root/source.dsk
$B geometry 0 >/dev/null || exit 1
: >/tmp/log
: >/tmp/labels

fresh() {
    $B flush 0
    echo 3 >/proc/sys/vm/drop_caches
}

# LABEL PROGRAM ARG...: one traced run, and what lies after it up to the next.
traced() {
    label=$1
    shift
    fresh
    $B mark
    setsid "$@" </dev/null >/dev/null 2>&1
    rc=$?
    $B mark
    echo "$label" >>/tmp/labels
    echo - >>/tmp/labels
    echo "$label exit $rc" >>/tmp/log
}

# A read into /tmp/r.dsk, checked against the disk.
read_run() {
    rm -f /tmp/r.dsk
    traced "$@"
    cmp -s /tmp/r.dsk $SRC || echo "$1 wrong-image" >>/tmp/log
}

# A write of source.dsk onto the disk, zeroed first, checked after.
write_run() {
    fresh
    dd if=/dev/zero of=/dev/fd0 bs=10240 count=80 oflag=direct 2>/dev/null
    traced "$@"
    fresh
    dd if=/dev/fd0 of=/tmp/w.dsk bs=10240 iflag=direct 2>/dev/null
    cmp -s /tmp/w.dsk $SRC || echo "$1 wrong-disk" >>/tmp/log
}

read_run "tolvex read, defaults -S 2 -H 1 -T 2" /bin/tolvex a: /tmp/r.dsk
read_run "tolvex read, -S 1 -H 0 -T 1" /bin/tolvex -S 1 -H 0 -T 1 a: /tmp/r.dsk
read_run "tolvex read, -S 1 -H 0 -T 0" /bin/tolvex -S 1 -H 0 -T 0 a: /tmp/r.dsk
read_run "dd read, bs=512 iflag=direct" /bin/dd if=/dev/fd0 of=/tmp/r.dsk bs=512 iflag=direct
write_run "tolvex write, defaults -S 2 -H 1 -T 2" /bin/tolvex $SRC a:
write_run "tolvex write, -S 1 -H 0 -T 1" /bin/tolvex -S 1 -H 0 -T 1 $SRC a:
write_run "tolvex write, -S 1 -H 0 -T 0" /bin/tolvex -S 1 -H 0 -T 0 $SRC a:
{ cat /tmp/labels; echo ===; cat /tmp/log; } >/tmp/out
save /tmp/out
