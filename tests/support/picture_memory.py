"""Where a tile process keeps its picture, seen from outside: the tiles of a machine map one
shared picture memory."""

import re


def picture_memory(pid):
    """The largest shared mapping of a process, where the tiles keep their pictures:
    (device, inode) of its file and the proportional share of it resident (PSS), in bytes."""
    largest, size, pss = None, 0, 0
    with open(f"/proc/{pid}/smaps") as f:
        mapping = None
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                start, end = (int(v, 16) for v in fields[0].split("-"))
                mapping = (fields[3], fields[4]) if fields[1][3] == "s" else None
                if mapping and end - start > size:
                    largest, size, pss = mapping, end - start, None
                else:
                    mapping = None
            elif mapping and fields[0] == "Pss:" and pss is None:
                pss = int(fields[1]) * 1024
    return largest, pss or 0
