# Copyright (c) 2026 the tolvex developers
# SPDX-License-Identifier: MIT

# The real-driver benchmark's case in the QEMU guest (run by scripts/bench.sh
# through scripts/guest.sh, which puts guest_bench and source.dsk in /root and
# the disk of source.dsk in drive A:). RUNS is set in front of this file.
# Each round times every variant once, in turn, so that a drift of the host
# spreads over all of them; before each timed run the kernel drops what it
# holds of the disk, so that every read goes to the controller.
load_floppy || exit 1
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts || exit 1
B=/root/guest_bench
LOG=/tmp/log
SRC=/root/source.dsk
: >$LOG
$B geometry 0 >/dev/null || exit 1

fresh() {
    $B flush 0
    echo 3 >/proc/sys/vm/drop_caches
    rm -f /tmp/r.dsk
}

# LABEL MODE PROGRAM ARG...: a read into /tmp/r.dsk, checked against the disk.
read_run() {
    label=$1
    fresh
    $B time $LOG "$@"
    cmp -s /tmp/r.dsk $SRC || echo "$label wrong-image" >>$LOG
}

# LABEL MODE PROGRAM ARG...: a write of source.dsk onto the disk, zeroed
# first, so that a pass that wrote nothing cannot pass; the disk is read back
# and checked after it.
write_run() {
    label=$1
    fresh
    dd if=/dev/zero of=/dev/fd0 bs=10240 count=80 oflag=direct 2>/dev/null
    fresh
    $B time $LOG "$@"
    fresh
    dd if=/dev/fd0 of=/tmp/w.dsk bs=10240 iflag=direct 2>/dev/null
    cmp -s /tmp/w.dsk $SRC || echo "$label wrong-disk" >>$LOG
}

round=0
while [ $round -lt $RUNS ]; do
    round=$((round + 1))
    echo "round $round of $RUNS"
    read_run tolvex-read-console console /bin/tolvex a: /tmp/r.dsk
    read_run tolvex-read-pty pty /bin/tolvex a: /tmp/r.dsk
    read_run tolvex-read-none none /bin/tolvex a: /tmp/r.dsk
    # In dd's order: sectors 1 to 10 of side 0, then of side 1, track by track.
    read_run tolvex-read-none-inorder none /bin/tolvex -S 1 -H 0 -T 0 a: /tmp/r.dsk
    read_run dd-read-512 none /bin/dd if=/dev/fd0 of=/tmp/r.dsk bs=512
    read_run dd-read-512-direct none /bin/dd if=/dev/fd0 of=/tmp/r.dsk bs=512 iflag=direct
    read_run dd-read-5120 none /bin/dd if=/dev/fd0 of=/tmp/r.dsk bs=5120
    read_run dd-read-5120-direct none /bin/dd if=/dev/fd0 of=/tmp/r.dsk bs=5120 iflag=direct
    # dd with the driver set as tolvex sets it: no whole-track reads.
    old=$($B trackreads 0 0)
    read_run dd-read-512-direct-notrack none /bin/dd if=/dev/fd0 of=/tmp/r.dsk bs=512 iflag=direct
    $B trackreads 0 "$old" >/dev/null

    write_run tolvex-write-console console /bin/tolvex $SRC a:
    write_run tolvex-write-pty pty /bin/tolvex $SRC a:
    write_run tolvex-write-none none /bin/tolvex $SRC a:
    write_run tolvex-write-none-inorder none /bin/tolvex -S 1 -H 0 -T 0 $SRC a:
    write_run dd-write-512 none /bin/dd if=$SRC of=/dev/fd0 bs=512 conv=notrunc,fsync
    write_run dd-write-512-direct none /bin/dd if=$SRC of=/dev/fd0 bs=512 conv=notrunc oflag=direct
    write_run dd-write-5120 none /bin/dd if=$SRC of=/dev/fd0 bs=5120 conv=notrunc,fsync
    write_run dd-write-5120-direct none /bin/dd if=$SRC of=/dev/fd0 bs=5120 conv=notrunc oflag=direct
done
save $LOG
