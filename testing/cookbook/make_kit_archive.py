# Writes a kit archive for the edge's integration tests:
#   python3 make_kit_archive.py <out.zip> <name> <version> <installer.py>
# The archive holds <name>-<version>/native-install.json and <name>-<version>/scripts/install.py.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit_fixtures as kf  # noqa: E402

out, name, version, installer = sys.argv[1:5]
with open(installer, "rb") as file:
    script = file.read()
expected = name + "-" + version
entries = [
    kf.entry(expected + "/native-install.json", kf.descriptor(name, version)),
    kf.entry(expected + "/scripts/install.py", script),
]
with open(out, "wb") as file:
    file.write(kf.build_archive(entries))
