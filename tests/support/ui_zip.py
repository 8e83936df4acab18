"""ZIP archives for the UI package tests, written by Python's zipfile:

  ui_zip.py make <out.zip> <layout.json>  writes the archive the layout describes
  ui_zip.py read <in.zip>                 prints its entries as JSON: name, compress_type,
                                          date_time and data (UTF-8)

A layout is {"entries": [...], "understate": [names]}. An entry is one of
  {"name": n, "text": t}         a file with that content (UTF-8)
  {"name": n, "zeros": size}     a file of that many zero bytes, streamed
  {"name": n, "link": target}    a symbolic link
  {"name": n, "dir": true}       a folder entry (the name ends in "/")
  {"name": fmt, "repeat": k}     k empty files named fmt % 0, fmt % 1, ...
Each entry named in "understate" has its size written as 10 bytes in both of its headers.
"""
import json
import struct
import sys
import zipfile

CHUNK = b"\0" * (1 << 20)


def add(zf, entry):
    name = entry["name"]
    if "link" in entry:
        info = zipfile.ZipInfo(name)
        info.external_attr = (0o120777 << 16)
        zf.writestr(info, entry["link"])
    elif entry.get("dir"):
        zf.writestr(zipfile.ZipInfo(name), b"")
    elif "zeros" in entry:
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_DEFLATED
        with zf.open(info, "w") as out:
            left = entry["zeros"]
            while left > 0:
                out.write(CHUNK[: min(left, len(CHUNK))])
                left -= len(CHUNK)
    elif "repeat" in entry:
        for i in range(entry["repeat"]):
            zf.writestr(name % i, b"")
    else:
        zf.writestr(name, entry.get("text", "").encode())


def understate(path, names):
    with zipfile.ZipFile(path) as zf:
        infos = [(info.filename, info.header_offset) for info in zf.infolist()]
    data = bytearray(open(path, "rb").read())
    central = data.find(b"PK\x01\x02")
    for name, local in infos:
        if name in names:
            struct.pack_into("<I", data, central + 24, 10)
            struct.pack_into("<I", data, local + 22, 10)
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, central + 28)
        central += 46 + name_len + extra_len + comment_len
    open(path, "wb").write(data)


def make(out, layout):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for entry in layout["entries"]:
            add(zf, entry)
    if layout.get("understate"):
        understate(out, layout["understate"])


def read(path):
    entries = []
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            entries.append({"name": info.filename, "compress_type": info.compress_type,
                            "date_time": list(info.date_time),
                            "data": zf.read(info).decode("utf-8", "backslashreplace")})
    return entries


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], json.loads(open(sys.argv[3]).read()))
    else:
        print(json.dumps(read(sys.argv[2])))
