"""What the fake agent CLIs share: the scenario, the transcript and the misbehaviours."""
import json
import os
import subprocess
import sys
import time


def scenario():
    path = os.environ.get("ZARN_FAKE_CLI_SCENARIO")
    if not path:
        return {}
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def record(event):
    path = os.environ.get("ZARN_FAKE_CLI_TRANSCRIPT")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as handle:
        handle.write(json.dumps(event) + "\n")


def misbehave(plan):
    """Hangs for good when the scenario asks for it."""
    pid_file = plan.get("grandchild_pid_file")
    if pid_file:
        grandchild = subprocess.Popen(["sleep", "600"], start_new_session=True,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        with open(pid_file + ".tmp", "w", encoding="utf-8") as handle:
            handle.write(str(grandchild.pid))
        os.rename(pid_file + ".tmp", pid_file)
    if pid_file or plan.get("silent"):
        while True:
            time.sleep(60)


def write_line(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
