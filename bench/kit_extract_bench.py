# The kit extractor script beside Python's plain zipfile.ZipFile.extractall on the same archive:
# 5,000 entries, 60 MiB declared, under one top folder as a kit has it. The extractor's checks
# (names, kinds, case folding, limits, exclusive creation, modes, the descriptor) should cost less
# than 1.5 times the plain extraction.
#   python3 bench/kit_extract_bench.py [rounds]
import importlib.util
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import zipfile

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPOSITORY, "testing", "cookbook"))
import kit_fixtures as kf  # noqa: E402

loader_entry = importlib.util.spec_from_file_location("archive_extractor", kf.EXTRACTOR)
extractor = importlib.util.module_from_spec(loader_entry)
loader_entry.loader.exec_module(extractor)

ENTRIES = 5000
TOTAL = 60 * 1024 * 1024


def build(path):
    generator = random.Random(7)
    each = TOTAL // ENTRIES
    entries = kf.kit_entries()
    for index in range(ENTRIES - len(entries)):
        folder = "%s/lib/part%02d" % (kf.EXPECTED, index % 50)
        # Half of each file compresses well, half not at all, as a kit's code and assets do.
        text = (b"def function_%d():\n    return %d\n" % (index, index)) * (each // 64)
        data = text[: each // 2] + generator.randbytes(each - each // 2)
        entries.append(kf.entry("%s/file%04d.py" % (folder, index), data))
    with open(path, "wb") as file:
        file.write(kf.build_archive(entries))


def timed(action):
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory() as scratch:
        archive = os.path.join(scratch, "archive.zip")
        build(archive)
        with zipfile.ZipFile(archive) as listing:
            declared = sum(info.file_size for info in listing.infolist())
            count = len(listing.infolist())
        print("archive: %d entries, %.1f MiB declared, %.1f MiB stored"
              % (count, declared / 2**20, os.path.getsize(archive) / 2**20))
        plain, checked = [], []
        os.umask(0o077)
        for round_number in range(rounds):
            job = os.path.join(scratch, "job%d" % round_number)
            os.mkdir(job)
            os.link(archive, os.path.join(job, "archive.zip"))
            plain_target = os.path.join(scratch, "plain%d" % round_number)

            def plain_run():
                with zipfile.ZipFile(archive) as source:
                    source.extractall(plain_target)

            plain.append(timed(plain_run))
            checked.append(timed(lambda: extractor.extract(job, kf.EXPECTED)))
            shutil.rmtree(job)
            shutil.rmtree(plain_target)
        plain_median, checked_median = statistics.median(plain), statistics.median(checked)
        print("zipfile.extractall: median %.3f s over %d rounds" % (plain_median, rounds))
        print("kit extractor:      median %.3f s over %d rounds" % (checked_median, rounds))
        print("ratio: %.2f (target below 1.5)" % (checked_median / plain_median))


if __name__ == "__main__":
    main()
