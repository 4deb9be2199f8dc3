#!/usr/bin/env python3
"""Reads a packed archive with Python's own zipfile module, independently of the launcher.

Prints one JSON object: the entries in directory order (name as hex, method, CRC-32, sizes,
local header offset) and, for every stored entry, whether its data reads back with a matching
CRC-32. Exits 1 with the reason on standard error when zipfile refuses the archive.
"""
import json
import sys
import zipfile


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: zipcheck.py ARCHIVE", file=sys.stderr)
        return 2
    try:
        with zipfile.ZipFile(sys.argv[1]) as archive:
            entries = []
            for info in archive.infolist():
                entry = {
                    "name": info.orig_filename.encode("cp437", "surrogateescape").hex()
                    if not info.flag_bits & 0x800 else info.orig_filename.encode().hex(),
                    "method": info.compress_type,
                    "crc": info.CRC,
                    "compressed": info.compress_size,
                    "size": info.file_size,
                    "offset": info.header_offset,
                }
                if info.compress_type == zipfile.ZIP_STORED:
                    # read() checks the CRC-32 and the local header's name.
                    entry["stored_ok"] = len(archive.read(info)) == info.file_size
                entries.append(entry)
    except Exception as error:  # zipfile raises several types; any of them is a refusal
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    json.dump({"entries": entries}, sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
