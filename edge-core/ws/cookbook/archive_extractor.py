# Unpacks a kit archive that the edge has already matched against its SHA-256, into a folder that must
# not exist yet, and checks the kit's descriptor. Run as: python3 -I -c <this text> <job> <name-version>.
# Standard library only; the edge learns nothing but the exit status (78: Python too old).
import json
import os
import stat
import sys
import zipfile

MAX_ENTRIES = 5000
MAX_TOTAL_BYTES = 64 * 1024 * 1024
MAX_ENTRY_BYTES = 8 * 1024 * 1024
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {p + str(i) for p in ("COM", "LPT") for i in range(10)}


def unsafe(name, expected, seen, info):
    if not name or "\\" in name or ":" in name or "\0" in name or name.startswith("/"):
        return True
    parts = name.split("/")
    for part in parts:
        if part in ("", ".", "..") or part.endswith(".") or part.endswith(" "):
            return True
        if part.split(".", 1)[0].upper() in DEVICE_NAMES:
            return True
    if parts[0] != expected or name.casefold() in seen:
        return True
    kind = stat.S_IFMT(info.external_attr >> 16)
    if kind not in (0, stat.S_IFREG, stat.S_IFDIR):
        return True
    return info.file_size > MAX_ENTRY_BYTES or info.flag_bits & 1


def extract(job, expected):
    package = os.path.join(job, "package")
    os.mkdir(package, 0o700)
    with zipfile.ZipFile(os.path.join(job, "archive.zip")) as archive:
        entries = archive.infolist()
        if len(entries) > MAX_ENTRIES or sum(i.file_size for i in entries) > MAX_TOTAL_BYTES:
            raise ValueError("archive_too_large")
        seen = set()
        for info in entries:
            name = info.filename.rstrip("/")
            if unsafe(name, expected, seen, info):
                raise ValueError("unsafe_archive")
            seen.add(name.casefold())
        # Nothing is written before every entry has passed.
        for info in entries:
            target = os.path.join(package, info.filename)
            if info.filename.endswith("/"):
                os.makedirs(target, 0o700, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), 0o700, exist_ok=True)
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
            with archive.open(info) as source, os.fdopen(os.open(target, flags, 0o600), "wb") as sink:
                while True:
                    chunk = source.read(1 << 20)
                    if not chunk:
                        break
                    sink.write(chunk)
                os.fchmod(sink.fileno(), 0o700 if (info.external_attr >> 16) & 0o111 else 0o600)
    kit = os.path.join(package, expected)
    with open(os.path.join(kit, "native-install.json"), "rb") as file:
        descriptor = json.loads(file.read().decode("utf-8"))
    protocol = descriptor.get("protocol")
    cookbook = descriptor["cookbook"]
    if type(protocol) is not int or protocol != 1:
        raise ValueError("invalid_descriptor")
    if cookbook["name"] + "-" + cookbook["version"] != expected:
        raise ValueError("invalid_descriptor")
    installer = os.lstat(os.path.join(kit, "scripts", "install.py"))
    if not stat.S_ISREG(installer.st_mode):
        raise ValueError("invalid_descriptor")


if __name__ == "__main__":
    if sys.version_info < (3, 10):
        sys.exit(78)
    os.umask(0o077)
    extract(sys.argv[1], sys.argv[2])
