#!/usr/bin/env python3
"""Checks an `strace -f -tt -y -s 0` log of one tarvo command: no sidecar write or delete may be
issued while an image write has completed without a completed image sync that started after it.
  commit_order.py TRACE IMAGE_PATH
Prints the counts and each commit issued too early; exits 1 when there is one."""
import re
import sys


def main():
    trace, image = sys.argv[1], sys.argv[2]
    pending = {}        # pid -> (call, args) of a call strace shows unfinished
    sync_start = {}     # pid -> line where its unfinished image sync started
    syncs = []          # (start line, end line) of completed image syncs
    last_write = -1     # line where the latest image write completed
    counts = {"image writes": 0, "image syncs": 0, "sidecar commits": 0, "too early": 0}

    def path_of(args):
        m = re.match(r"\d+<([^>]*)>", args)
        return m.group(1) if m else ""

    def commit(line, text):
        counts["sidecar commits"] += 1
        if last_write >= 0 and not any(s > last_write and e < line for s, e in syncs):
            counts["too early"] += 1
            print("issued while an image write was unsynced:", text)

    for line, text in enumerate(open(trace), 1):
        m = re.match(r"(\d+)\s+[\d:.]+\s+(.*)", text)
        if not m:
            continue
        pid, rest = m.groups()
        resumed = re.match(r"<\.\.\. (\w+) resumed>", rest)
        if resumed:
            call, args = pending.pop(pid, (resumed.group(1), ""))
            done, started = True, False
        else:
            m = re.match(r"(\w+)\((.*)", rest)
            if not m:
                continue
            call, args = m.groups()
            done = "<unfinished ...>" not in rest
            started = True
            if not done:
                pending[pid] = (call, args)
        path = path_of(args)
        is_commit = (call.startswith("pwrite") and path.endswith(".sidecar")) or (
            call.startswith("unlink") and ".sidecar" in args)
        if started and is_commit:
            commit(line, text.strip())
        if call == "fdatasync" and path == image:
            if started and not done:
                sync_start[pid] = line
            if done:
                syncs.append((sync_start.pop(pid, line), line))
                counts["image syncs"] += 1
        if done and call.startswith("pwrite") and path == image:
            last_write = line
            counts["image writes"] += 1
    print(", ".join(f"{k} {v}" for k, v in counts.items()))
    return 1 if counts["too early"] else 0


if __name__ == "__main__":
    sys.exit(main())
