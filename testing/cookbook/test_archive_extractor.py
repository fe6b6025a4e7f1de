import importlib.util
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit_fixtures as kf  # noqa: E402

loader_entry = importlib.util.spec_from_file_location("archive_extractor", kf.EXTRACTOR)
extractor = importlib.util.module_from_spec(loader_entry)
loader_entry.loader.exec_module(extractor)

MiB = 1024 * 1024
E = kf.EXPECTED


class ExtractorCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.fresh()

    def fresh(self):
        """Moves on to a new, empty execution folder (one per table row)."""
        self.job = tempfile.mkdtemp(dir=self.folder.name)
        os.rmdir(self.job)
        self.package = os.path.join(self.job, "package")

    def extract(self, entries):
        kf.write_archive(self.job, entries)
        extractor.extract(self.job, E)

    def assert_refused(self, entries, reason):
        kf.write_archive(self.job, entries)
        with self.assertRaises(ValueError) as raised:
            extractor.extract(self.job, E)
        self.assertEqual(str(raised.exception), reason)
        # Every refusal comes before anything is written.
        self.assertEqual(os.listdir(self.package), [])


class Refusals(ExtractorCase):
    def test_unsafe_names_and_kinds_are_refused_before_anything_is_written(self):
        cases = [
            # paths that leave the folder or are not plain
            ("../x", {}),
            ("/x", {}),
            (E + "/a\\b", {}),
            (E + "/C:x", {}),
            (E + "//b", {}),
            (E + "/./b", {}),
            (E + "/a/../../x", {}),
            # components a case-insensitive or Windows file system would mangle
            (E + "/b.", {}),
            (E + "/b ", {}),
            (E + "/con", {}),
            (E + "/Nul.txt", {}),
            (E + "/sub/com1.tar.gz", {}),
            (E + "/LPT9", {}),
            # anything outside the one top folder
            ("other/x", {}),
            ("x", {}),
            (E.upper() + "/x", {}),
            # links, devices, pipes, sockets, even pointing inside
            (E + "/link", {"mode": stat.S_IFLNK | 0o777, "data": b"scripts/install.py"}),
            (E + "/dev", {"mode": stat.S_IFCHR | 0o600}),
            (E + "/blk", {"mode": stat.S_IFBLK | 0o600}),
            (E + "/fifo", {"mode": stat.S_IFIFO | 0o600}),
            (E + "/sock", {"mode": stat.S_IFSOCK | 0o600}),
            # the encrypted bit
            (E + "/secret", {"flags": 1, "data": b"x"}),
        ]
        for name, extra in cases:
            with self.subTest(name=name):
                self.fresh()
                self.assert_refused(kf.kit_entries() + [kf.entry(name, **extra)], "unsafe_archive")

    def test_case_fold_collisions_are_refused(self):
        cases = [
            [kf.entry(E + "/a", b"1"), kf.entry(E + "/A", b"2")],
            [kf.entry(E + "/d", b"1"), kf.entry(E + "/d/", mode=stat.S_IFDIR | 0o755)],
            [kf.entry(E + "/Stra\u00dfe", b"1"), kf.entry(E + "/STRASSE", b"2")],
            [kf.entry(E + "/x", b"1"), kf.entry(E + "/x", b"2")],
        ]
        for entries in cases:
            with self.subTest(names=[e["name"] for e in entries]):
                self.fresh()
                self.assert_refused(kf.kit_entries() + entries, "unsafe_archive")

    def test_names_that_only_look_like_devices_pass(self):
        self.extract(kf.kit_entries() + [kf.entry(E + "/console", b"1"), kf.entry(E + "/COM10", b"2")])
        self.assertTrue(os.path.isfile(os.path.join(self.package, E, "COM10")))

    def test_entry_count_limit(self):
        filler = [kf.entry("%s/f/%d" % (E, i)) for i in range(4998)]
        self.extract(kf.kit_entries() + filler)
        self.assertEqual(len(os.listdir(os.path.join(self.package, E, "f"))), 4998)
        self.fresh()
        self.assert_refused(kf.kit_entries() + filler + [kf.entry(E + "/one-more")], "archive_too_large")

    def test_declared_size_limits(self):
        zeros = bytes(8 * MiB)
        self.extract(kf.kit_entries() + [kf.entry(E + "/big", zeros)])
        self.assertEqual(os.path.getsize(os.path.join(self.package, E, "big")), 8 * MiB)
        cases = [
            ("one entry above 8 MiB", [kf.entry(E + "/big", zeros + b"\0")], "unsafe_archive"),
            (
                "a total above 64 MiB",
                [kf.entry("%s/big%d" % (E, i), zeros) for i in range(8)],
                "archive_too_large",
            ),
        ]
        for label, entries, reason in cases:
            with self.subTest(label):
                self.fresh()
                self.assert_refused(kf.kit_entries() + entries, reason)

    def test_a_total_of_exactly_64_mib_passes(self):
        descriptor_and_installer = kf.kit_entries()
        used = sum(len(e["data"]) for e in descriptor_and_installer)
        rest = 64 * MiB - used
        fill = [kf.entry("%s/big%d" % (E, i), bytes(8 * MiB)) for i in range(7)]
        fill.append(kf.entry(E + "/last", bytes(rest - 7 * 8 * MiB)))
        self.extract(descriptor_and_installer + fill)


class Descriptor(ExtractorCase):
    def test_descriptor_and_installer_are_checked(self):
        cases = [
            ("protocol 2", [kf.entry(E + "/native-install.json", kf.descriptor(protocol=2))], True),
            ("protocol true", [kf.entry(E + "/native-install.json", kf.descriptor(protocol=True))], True),
            ("another version", [kf.entry(E + "/native-install.json", kf.descriptor(version="1.0.1"))], True),
            ("another name", [kf.entry(E + "/native-install.json", kf.descriptor(name="demo2"))], True),
        ]
        installer = kf.entry(E + "/scripts/install.py", b"")
        for label, entries, with_installer in cases:
            with self.subTest(label):
                self.fresh()
                kf.write_archive(self.job, entries + ([installer] if with_installer else []))
                with self.assertRaises(ValueError) as raised:
                    extractor.extract(self.job, E)
                self.assertEqual(str(raised.exception), "invalid_descriptor")

    def test_an_installer_that_is_a_folder_is_refused(self):
        entries = [
            kf.entry(E + "/native-install.json", kf.descriptor()),
            kf.entry(E + "/scripts/install.py/", mode=stat.S_IFDIR | 0o755),
        ]
        kf.write_archive(self.job, entries)
        with self.assertRaises(ValueError) as raised:
            extractor.extract(self.job, E)
        self.assertEqual(str(raised.exception), "invalid_descriptor")

    def test_a_missing_or_broken_descriptor_fails(self):
        cases = [
            [kf.entry(E + "/scripts/install.py", b"")],
            [kf.entry(E + "/native-install.json", b"{not json"), kf.entry(E + "/scripts/install.py", b"")],
            [kf.entry(E + "/native-install.json", b'{"protocol": 1}'), kf.entry(E + "/scripts/install.py", b"")],
        ]
        for entries in cases:
            with self.subTest(entries=entries[0]["data"]):
                self.fresh()
                kf.write_archive(self.job, entries)
                with self.assertRaises(Exception):
                    extractor.extract(self.job, E)


class Unpacking(ExtractorCase):
    def test_modes_follow_the_archive_execute_bits(self):
        entries = kf.kit_entries() + [
            kf.entry(E + "/bin/tool", b"#!/bin/sh\n", mode=stat.S_IFREG | 0o755),
            kf.entry(E + "/doc/", mode=stat.S_IFDIR | 0o755),
            kf.entry(E + "/doc/readme", b"hello", mode=0),
        ]
        old = os.umask(0o077)
        try:
            self.extract(entries)
        finally:
            os.umask(old)
        kit = os.path.join(self.package, E)

        def mode(*parts):
            return stat.S_IMODE(os.lstat(os.path.join(kit, *parts)).st_mode)

        self.assertEqual(stat.S_IMODE(os.lstat(self.package).st_mode), 0o700)
        self.assertEqual(mode(), 0o700)
        self.assertEqual(mode("bin"), 0o700)
        self.assertEqual(mode("doc"), 0o700)
        self.assertEqual(mode("bin", "tool"), 0o700)
        self.assertEqual(mode("doc", "readme"), 0o600)
        self.assertEqual(mode("scripts", "install.py"), 0o600)
        with open(os.path.join(kit, "doc", "readme"), "rb") as file:
            self.assertEqual(file.read(), b"hello")

    def test_a_second_extraction_fails_at_once(self):
        self.extract(kf.kit_entries())
        with self.assertRaises(FileExistsError):
            extractor.extract(self.job, E)

    def test_a_corrupted_entry_fails_its_checksum(self):
        data = bytearray(kf.build_archive(kf.kit_entries() + [kf.entry(E + "/data", b"A" * 100)], compression=0))
        at = bytes(data).index(b"A" * 100)
        data[at + 50] = ord("B")
        os.makedirs(self.job)
        with open(os.path.join(self.job, "archive.zip"), "wb") as file:
            file.write(bytes(data))
        with self.assertRaises(Exception):
            extractor.extract(self.job, E)


class AsAProgram(ExtractorCase):
    def run_script(self, prelude=""):
        text = kf.read_script(kf.EXTRACTOR)
        code = prelude + "\nexec(compile(%r, 'extractor', 'exec'), {'__name__': '__main__'})" % text
        if not prelude:
            code = text
        command = [sys.executable, "-I", "-c", code, self.job, E]
        return subprocess.run(command, stderr=subprocess.DEVNULL, timeout=60).returncode

    def test_exit_status_tells_success_from_refusal(self):
        kf.write_archive(self.job, kf.kit_entries())
        self.assertEqual(self.run_script(), 0)
        self.fresh()
        kf.write_archive(self.job, kf.kit_entries() + [kf.entry("../x")])
        self.assertNotIn(self.run_script(), (0, 78))

    def test_an_old_python_exits_78_and_touches_nothing(self):
        kf.write_archive(self.job, kf.kit_entries())
        self.assertEqual(self.run_script("import sys; sys.version_info = (3, 9, 18, 'final', 0)"), 78)
        self.assertFalse(os.path.exists(self.package))

    def test_the_script_sets_private_modes_under_any_umask(self):
        kf.write_archive(self.job, kf.kit_entries())
        old = os.umask(0o022)
        try:
            self.assertEqual(self.run_script(), 0)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.package, E, "scripts")).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
