# Builders of kit archives and execution folders shared by the kit script suites and the benchmark.
import io
import json
import os
import re
import stat
import struct
import zipfile

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(REPOSITORY, "edge-core", "ws", "cookbook")
EXTRACTOR = os.path.join(SCRIPTS, "archive_extractor.py")
SUPERVISOR = os.path.join(SCRIPTS, "installer_supervisor.py")

NAME, VERSION = "demo", "1.0.0"
EXPECTED = NAME + "-" + VERSION
DIGEST = "ab" * 32


def descriptor(name=NAME, version=VERSION, protocol=1):
    return json.dumps({"protocol": protocol, "cookbook": {"name": name, "version": version}}).encode()


def entry(name, data=b"", mode=stat.S_IFREG | 0o644, flags=0):
    """One archive entry: its name, content, Unix mode (kind and permission bits) and flag bits."""
    return {"name": name, "data": data, "mode": mode, "flags": flags}


def kit_entries(expected=EXPECTED, installer=b"print('hi')\n"):
    return [
        entry(expected + "/native-install.json", descriptor()),
        entry(expected + "/scripts/install.py", installer),
    ]


def build_archive(entries, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for item in entries:
            info = zipfile.ZipInfo(item["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = item["mode"] << 16
            info.compress_type = compression
            if item["name"].endswith("/"):
                info.external_attr |= 0x10
            archive.writestr(info, item["data"])
    data = buffer.getvalue()
    for item in entries:
        if item["flags"]:
            data = set_flags(data, item["name"], item["flags"])
    return data


def set_flags(data, name, flags):
    """Sets general-purpose flag bits of one entry in both its local and its central header."""
    encoded = name.encode()
    out = bytearray(data)
    headers = ((b"PK\x03\x04", 6, 26, 30), (b"PK\x01\x02", 8, 28, 46))
    for signature, flag_offset, length_offset, name_offset in headers:
        for match in re.finditer(re.escape(signature), data):
            start = match.start()
            length = struct.unpack_from("<H", data, start + length_offset)[0]
            if data[start + name_offset : start + name_offset + len(encoded)] == encoded and length == len(encoded):
                current = struct.unpack_from("<H", data, start + flag_offset)[0]
                struct.pack_into("<H", out, start + flag_offset, current | flags)
    return bytes(out)


def write_archive(job, entries):
    os.makedirs(job, 0o700, exist_ok=True)
    with open(os.path.join(job, "archive.zip"), "wb") as file:
        file.write(build_archive(entries))


def read_script(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def shortened(text, **values):
    """The script text with the named constants of its tuning block set to other values."""
    for name, value in values.items():
        text, count = re.subn(r"^%s = .*$" % re.escape(name), "%s = %r" % (name, value), text, flags=re.M)
        if count != 1:
            raise KeyError(name)
    return text
