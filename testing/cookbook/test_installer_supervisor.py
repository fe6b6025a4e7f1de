import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kit_fixtures as kf  # noqa: E402

# Short enough for a loaded machine, long enough that a kit that behaves never meets them.
SHORT = {"PREVIEW_DEADLINE": 20.0, "INSTALL_DEADLINE": 20.0, "GATE_WAIT": 10.0}


def kit(body):
    """A fake kit installer: the Python text of scripts/install.py, with emit() for event lines."""
    prelude = textwrap.dedent(
        """\
        import json, os, sys, time
        def emit(event, **members):
            sys.stdout.write(json.dumps(dict(protocol=1, event=event, **members)) + "\\n")
            sys.stdout.flush()
        """
    )
    return prelude + textwrap.dedent(body)


PREVIEW = kit('emit("preview", plan={"steps": ["a"]}, digest="%s")' % kf.DIGEST)
COMPLETED = kit('emit("completed", installation_id="inst-1", digest="%s")' % kf.DIGEST)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Store:
    """A kit store with one execution folder, prepared as the edge leaves it before the supervisor."""

    def __init__(self, root, execution="exec-1"):
        self.root = root
        self.job = os.path.join(root, "f" * 64, execution)
        os.makedirs(os.path.join(self.job, "package", kf.EXPECTED, "scripts"), 0o700)

    def prepare(self, installer, action="preview", digest=None, **constants):
        receipt = {
            "protocol": 1,
            "execution_id": os.path.basename(self.job),
            "state": "preparing",
            "fingerprint": "0" * 64,
            "updated_at": 1,
            "steps": [],
        }
        self.write("receipt.json", json.dumps(receipt, separators=(",", ":")))
        request = {"action": action, "answers": {}, "digest": digest, "expected": {}}
        self.write("kit-request.json", json.dumps(request))
        self.write("archive.zip", "zip")
        self.write(os.path.join("package", kf.EXPECTED, "scripts", "install.py"), installer)
        runner = kf.shortened(kf.read_script(kf.SUPERVISOR), **dict(SHORT, **constants))
        self.write("runner.py", runner)

    def write(self, name, text):
        with open(os.path.join(self.job, name), "w", encoding="utf-8") as file:
            file.write(text)

    def path(self, name):
        return os.path.join(self.job, name)

    def start(self):
        command = [sys.executable, "-I", self.path("runner.py"), self.job, self.root]
        return subprocess.Popen(command, stdin=subprocess.DEVNULL)

    def run(self, timeout=60):
        self.start().wait(timeout=timeout)
        return self.receipt()

    def receipt(self):
        with open(self.path("receipt.json"), encoding="utf-8") as file:
            return json.load(file)

    def wait_for(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if predicate(self.receipt()):
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        raise AssertionError("receipt never reached the expected state")


class SupervisorCase(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.base = folder.name
        self.count = 0
        self.store = self.fresh()

    def fresh(self):
        self.count += 1
        return Store(os.path.join(self.base, "store%d" % self.count))

    def outcome(self, receipt):
        return receipt["state"], receipt.get("error")


class Results(SupervisorCase):
    def test_outcomes_of_kit_events_and_exit_status(self):
        bad_digest = "cd" * 32
        cases = [
            ("preview under preview", PREVIEW, "preview", None, ("completed", None)),
            ("preview under install", PREVIEW, "install", kf.DIGEST, ("failed", "invalid_installer_output")),
            ("completed under install", COMPLETED, "install", kf.DIGEST, ("completed", None)),
            ("completed with another digest", COMPLETED, "install", bad_digest, ("failed", "invalid_installer_output")),
            ("completed under preview", COMPLETED, "preview", kf.DIGEST, ("failed", "invalid_installer_output")),
            ("exit 0 without a result", kit("pass"), "preview", None, ("failed", "installer_failed")),
            ("a result and then exit 3", kit(PREVIEW + "\nsys.exit(3)"), "preview", None, ("failed", "installer_failed")),
            (
                "a known kit error, exit 1",
                kit('emit("error", code="preflight_failed")\nsys.exit(1)'),
                "install",
                kf.DIGEST,
                ("failed", "preflight_failed"),
            ),
            (
                "an unknown kit error",
                kit('emit("error", code="disk_on_fire")\nsys.exit(1)'),
                "install",
                kf.DIGEST,
                ("failed", "installation_failed"),
            ),
            (
                "an error event does not stop the run; a later result does not clear it",
                kit('emit("error", code=7)\n' + COMPLETED),
                "install",
                kf.DIGEST,
                ("failed", "installation_failed"),
            ),
            (
                "an error code that is an object",
                kit('emit("error", code={"x": 1})'),
                "install",
                kf.DIGEST,
                ("failed", "invalid_installer_output"),
            ),
            ("a line that is not JSON", kit('print("hello")'), "preview", None, ("failed", "invalid_installer_output")),
            (
                "an unknown event",
                kit('emit("celebrate")'),
                "preview",
                None,
                ("failed", "invalid_installer_output"),
            ),
            (
                "protocol 2",
                kit('print(json.dumps({"protocol": 2, "event": "step", "step": "a", "state": "running"}))'),
                "preview",
                None,
                ("failed", "invalid_installer_output"),
            ),
            (
                "a lone surrogate",
                kit('print(\'{"protocol": 1, "event": "step", "step": "a", "state": "running", "x": "\\\\ud800"}\')'),
                "preview",
                None,
                ("failed", "invalid_installer_output"),
            ),
            (
                "a plan the edge could not read back (NaN)",
                kit('print(\'{"protocol": 1, "event": "preview", "plan": {"x": NaN}, "digest": "%s"}\')' % kf.DIGEST),
                "preview",
                None,
                ("failed", "invalid_installer_output"),
            ),
            (
                "a plan nested deeper than the edge reads",
                kit('p = {}\nfor _ in range(130): p = {"a": p}\nemit("preview", plan=p, digest="%s")' % kf.DIGEST),
                "preview",
                None,
                ("failed", "invalid_installer_output"),
            ),
            (
                "an invalid event with a malformed list",
                kit('emit("invalid", errors="no")'),
                "install",
                kf.DIGEST,
                ("failed", "invalid_installer_output"),
            ),
        ]
        for label, installer, action, digest, expected in cases:
            with self.subTest(label):
                store = self.fresh()
                store.prepare(installer, action=action, digest=digest)
                receipt = store.run()
                self.assertEqual(self.outcome(receipt), expected)
                if expected[0] == "completed":
                    self.assertIn(receipt["result"]["event"], ("preview", "completed"))

    def test_a_completed_preview_keeps_the_plan_and_clears_the_staging_files(self):
        self.store.prepare(PREVIEW)
        receipt = self.store.run()
        self.assertEqual(
            receipt["result"], {"event": "preview", "plan": {"steps": ["a"]}, "digest": kf.DIGEST}
        )
        # Members keep the place they were first written at; new ones are appended.
        self.assertEqual(
            list(receipt), ["protocol", "execution_id", "state", "fingerprint", "updated_at", "steps", "result"]
        )
        self.assertGreater(receipt["updated_at"], 1)
        left = sorted(os.listdir(self.store.job))
        self.assertEqual(left, ["admitted", "diagnostics.log", "receipt.json", "runner.py"])
        with open(os.path.join(self.store.root, "active.json")) as file:
            self.assertEqual(sorted(json.load(file)), ["group", "supervisor"])

    def test_refusal_lists_are_bounded(self):
        entry = {"key": "k", "code": "c"}
        entry.update({"f%d" % i: "v%d" % i for i in range(10)})
        entry["number"] = 5
        numbered = {"key": "k", "code": "c", "n": 1, "a": "b"}
        body = 'emit("error", code="plan_changed", errors=%r)\nsys.exit(1)'
        cases = [
            ("ten extra facts keep six", [entry], [dict(key="k", code="c", **{"f%d" % i: "v%d" % i for i in range(6)})]),
            ("a number is dropped", [numbered], [{"key": "k", "code": "c", "a": "b"}]),
            ("200 entries", [{"key": "k", "code": "c"}] * 200, [{"key": "k", "code": "c"}] * 200),
            ("201 entries are malformed", [{"key": "k", "code": "c"}] * 201, None),
            ("a key that is not a token", [{"key": "a b", "code": "c"}], None),
            ("an entry without a code", [{"key": "k"}], None),
            ("an empty list is not stored", [], None),
        ]
        for label, errors, kept in cases:
            with self.subTest(label):
                store = self.fresh()
                store.prepare(kit(body % (errors,)), action="install", digest=kf.DIGEST)
                receipt = store.run()
                self.assertEqual(self.outcome(receipt), ("failed", "plan_changed"))
                self.assertEqual(receipt.get("errors"), kept)

    def test_an_invalid_event_records_the_refused_answers(self):
        errors = [{"key": "port", "code": "out_of_range", "max": "65535"}]
        self.store.prepare(kit('emit("invalid", errors=%r)' % (errors,)), action="install", digest=kf.DIGEST)
        receipt = self.store.run()
        self.assertEqual(self.outcome(receipt), ("failed", "invalid_answers"))
        self.assertEqual(receipt["errors"], errors)

    def test_steps_replace_each_other_and_are_bounded(self):
        body = 'for i in range(%d): emit("step", step="s%%d" %% i, state="running")\n'
        cases = [
            (200, ("completed", None)),
            (201, ("failed", "invalid_installer_output")),
        ]
        for count, expected in cases:
            with self.subTest(count=count):
                store = self.fresh()
                store.prepare(kit(body % count + PREVIEW))
                receipt = store.run()
                self.assertEqual(self.outcome(receipt), expected)
                self.assertEqual(len(receipt["steps"]), count)
        store = self.fresh()
        script = 'emit("step", step="a", state="running")\nemit("step", step="b", state="running")\n'
        script += 'emit("step", step="a", state="completed")\n'
        store.prepare(kit(script + PREVIEW))
        self.assertEqual(
            store.run()["steps"], [{"step": "b", "state": "running"}, {"step": "a", "state": "completed"}]
        )

    def test_the_line_limit_counts_the_newline(self):
        limit = 512 * 1024
        body = """
        head = json.dumps(dict(protocol=1, event="step", step="a", state="running", pad=""))
        pad = %d - len(head) - 1
        line = head[:-2] + "x" * pad + '"}'
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()
        """
        for size, expected in ((limit, ("completed", None)), (limit + 1, ("failed", "invalid_installer_output"))):
            with self.subTest(size=size):
                store = self.fresh()
                store.prepare(kit(textwrap.dedent(body % size) + PREVIEW))
                self.assertEqual(self.outcome(store.run()), expected)


class Processes(SupervisorCase):
    def test_diagnostics_keep_the_first_64_kib_without_blocking_the_kit(self):
        body = 'sys.stderr.buffer.write(bytes(range(256)) * 4096)\nsys.stderr.flush()\n' + PREVIEW
        self.store.prepare(kit(body))
        receipt = self.store.run()
        self.assertEqual(self.outcome(receipt), ("completed", None))
        with open(self.store.path("diagnostics.log"), "rb") as file:
            self.assertEqual(file.read(), (bytes(range(256)) * 256))

    def test_a_kit_that_closes_its_output_is_waited_for_until_the_deadline(self):
        self.store.prepare(kit("os.close(1)\ntime.sleep(60)"), PREVIEW_DEADLINE=1.5)
        started = time.monotonic()
        receipt = self.store.run()
        self.assertEqual(self.outcome(receipt), ("failed", "installer_timeout"))
        self.assertGreaterEqual(time.monotonic() - started, 1.5)

    def test_a_kit_that_closes_its_output_and_exits_later_is_still_judged_by_its_exit(self):
        self.store.prepare(kit(PREVIEW + "\nos.close(1)\ntime.sleep(1)\nsys.exit(0)"))
        self.assertEqual(self.outcome(self.store.run()), ("completed", None))

    def test_cancel_kills_the_whole_tree_including_escaped_processes(self):
        body = """
        import subprocess
        pids = []
        # A child in the kit's group, one that left it with setsid(), and a double-forked daemon.
        pids.append(subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"]).pid)
        pids.append(subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"],
                                     start_new_session=True).pid)
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                with open("daemon.pid", "w") as file:
                    file.write(str(os.getpid()))
                time.sleep(120)
            os._exit(0)
        while not os.path.exists("daemon.pid"):
            time.sleep(0.01)
        with open("daemon.pid") as file:
            pids.append(int(file.read()))
        with open(sys.argv[2] + ".pids", "w") as file:
            json.dump(pids + [os.getpid()], file)
        emit("step", step="waiting", state="running")
        time.sleep(120)
        """
        self.store.prepare(kit(body), action="install", digest=kf.DIGEST)
        supervisor = self.store.start()
        self.store.wait_for(lambda r: r["state"] == "running" and r["steps"])
        with open(self.store.path("kit-request.json.pids")) as file:
            pids = json.load(file)
        self.assertTrue(all(alive(pid) for pid in pids))
        self.store.write("cancel", "cancel")
        supervisor.wait(timeout=30)
        receipt = self.store.receipt()
        self.assertEqual(self.outcome(receipt), ("cancelled", None))
        self.assertEqual([pid for pid in pids if alive(pid)], [])
        self.assertFalse(os.path.exists(self.store.path("package")))
        self.assertFalse(os.path.exists(self.store.path("archive.zip")))

    def test_background_work_left_after_a_clean_exit_is_stopped(self):
        body = """
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                # A well-behaved daemon: its standard streams no longer hold the kit's pipes.
                null = os.open(os.devnull, os.O_RDWR)
                for stream in (0, 1, 2):
                    os.dup2(null, stream)
                with open(sys.argv[2] + ".pid", "w") as file:
                    file.write(str(os.getpid()))
                time.sleep(120)
            os._exit(0)
        while not os.path.exists(sys.argv[2] + ".pid"):
            time.sleep(0.01)
        """
        self.store.prepare(kit(textwrap.dedent(body) + PREVIEW))
        self.store.start().wait(timeout=60)
        self.assertEqual(self.outcome(self.store.receipt()), ("completed", None))
        with open(self.store.path("kit-request.json.pid")) as file:
            daemon = int(file.read())
        self.assertFalse(alive(daemon))

    def test_a_cancel_written_before_the_start_runs_nothing(self):
        self.store.prepare(kit('open("ran", "w").close()\n' + PREVIEW))
        self.store.write("cancel", "cancel")
        receipt = self.store.run()
        self.assertEqual(self.outcome(receipt), ("cancelled", None))
        self.assertFalse(os.path.exists(os.path.join(self.store.job, "package")))
        self.assertFalse(os.path.exists(self.store.path("admitted")))

    def test_a_second_supervisor_is_refused_and_leaves_the_first_alone(self):
        first = self.store
        wait_for_go = 'emit("step", step="a", state="running")\nwhile not os.path.exists("go"): time.sleep(0.01)\n'
        first.prepare(kit(wait_for_go + PREVIEW))
        running = first.start()
        first.wait_for(lambda r: r["state"] == "running" and r["steps"])
        second = Store(first.root, execution="exec-2")
        second.prepare(PREVIEW)
        receipt = second.run()
        self.assertEqual(self.outcome(receipt), ("failed", "installer_busy"))
        self.assertFalse(os.path.exists(second.path("package")))
        self.assertFalse(os.path.exists(second.path("kit-request.json")))
        first.write(os.path.join("package", kf.EXPECTED, "go"), "")
        running.wait(timeout=60)
        self.assertEqual(self.outcome(first.receipt()), ("completed", None))

    def test_the_lock_outlives_a_killed_supervisor_while_the_kit_lives(self):
        first = self.store
        first.prepare(kit('emit("step", step="a", state="running")\ntime.sleep(120)'))
        running = first.start()
        # Once the step is recorded the kit only sleeps: it writes nothing into the orphaned pipe.
        first.wait_for(lambda r: r["state"] == "running" and r["steps"])
        running.send_signal(signal.SIGKILL)
        running.wait()
        second = Store(first.root, execution="exec-2")
        second.prepare(PREVIEW)
        self.assertEqual(self.outcome(second.run()), ("failed", "installer_busy"))
        with open(os.path.join(first.root, "active.json")) as file:
            os.killpg(json.load(file)["group"], signal.SIGKILL)

    def test_a_recorded_group_that_is_still_alive_refuses_the_run(self):
        sleeper = subprocess.Popen(["sleep", "60"], start_new_session=True)
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        cases = [
            ("a live group", {"group": sleeper.pid, "supervisor": 1}, ("failed", "installer_busy")),
            ("a group that is gone", {"group": 2**22 + 7, "supervisor": 1}, ("completed", None)),
            ("group 1", {"group": 1, "supervisor": 1}, ("failed", "invalid_installer_output")),
            ("a group that is text", {"group": "12", "supervisor": 1}, ("failed", "invalid_installer_output")),
        ]
        for label, record, expected in cases:
            with self.subTest(label):
                store = self.fresh()
                os.makedirs(store.root, exist_ok=True)
                with open(os.path.join(store.root, "active.json"), "w") as file:
                    json.dump(record, file)
                store.prepare(PREVIEW)
                self.assertEqual(self.outcome(store.run()), expected)

    def test_a_stopped_supervisor_is_not_mistaken_for_a_live_one_later(self):
        # active.json stays after a run; the next run must not find its (stopped) group alive.
        self.store.prepare(PREVIEW)
        self.assertEqual(self.outcome(self.store.run()), ("completed", None))
        second = Store(self.store.root, execution="exec-2")
        second.prepare(PREVIEW)
        self.assertEqual(self.outcome(second.run()), ("completed", None))

    def test_the_receipt_is_rewritten_while_the_kit_runs(self):
        self.store.prepare(kit("time.sleep(2.5)\n" + PREVIEW), SAVE_EVERY=0.5)
        running = self.store.start()
        self.store.wait_for(lambda r: r["state"] == "running")
        first = self.store.receipt()["updated_at"]
        self.store.wait_for(lambda r: r["updated_at"] > first, timeout=10)
        running.wait(timeout=60)


if __name__ == "__main__":
    unittest.main()
