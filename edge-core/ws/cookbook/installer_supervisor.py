# Supervises one kit installer run and keeps its outcome in receipt.json, across restarts of the edge:
# the edge starts this script and never waits for it, and learns what happened only from the receipt.
# Run as: python3 -I runner.py <execution folder> <kit store>. Standard library only.
#
# The script holds installer.lock (one kit per store) until the kit's whole process tree is gone, so no
# second kit runs beside it and no background work of a kit escapes cancellation. Only validated,
# bounded values reach the receipt; the kit's standard error stays local in diagnostics.log.
import ctypes
import fcntl
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

# Limits and timings, in one block so that tests can shorten them.
LIMIT = 512 * 1024
QUEUE_LINES = 8
MESSAGE_WAIT = 0.5
SAVE_EVERY = 5.0
PREVIEW_DEADLINE = 180.0
INSTALL_DEADLINE = 3600.0
STEP_LIMIT = 200
ISSUE_LIMIT = 200
ISSUE_FACTS = 6
DIAGNOSTICS_LIMIT = 64 * 1024
DIAGNOSTICS_CHUNK = 4096
TREE_KILL_WAIT = 15.0
EXIT_WAIT = 15.0
GATE_WAIT = 30.0
GATE_POLL = 0.02
LISTING_WAIT = 5.0

# The edge reads the receipt with a nesting limit of 127; the plan sits two levels down in it.
PLAN_DEPTH = 125
PR_SET_CHILD_SUBREAPER = 36

KIT_ERRORS = {
    "plan_changed",
    "native_identity_mismatch",
    "native_node_not_running",
    "native_node_management_refused",
    "native_platform_update_required",
    "native_installation_not_registered",
    "preflight_failed",
    "installation_failed",
}
TOKEN = re.compile(r"[A-Za-z0-9_.:-]{1,160}")
HEX_DIGEST = re.compile(r"[0-9a-f]{64}")

# Started in a new session (its process id is its group id): no kit code runs until the supervisor has
# durably recorded the group and written "admitted"; then it becomes the kit's installer in place.
GATED_INSTALLER = """
import os, sys, time
job, installer = sys.argv[1], sys.argv[2]
end = time.monotonic() + %(wait)r
while not os.path.exists(os.path.join(job, "admitted")):
    if time.monotonic() > end:
        sys.exit(1)
    time.sleep(%(poll)r)
request = os.path.join(job, "kit-request.json")
os.execv(sys.executable, [sys.executable, installer, "--native-request", request])
"""


class ReceiptUnwritable(Exception):
    pass


class InvalidOutput(Exception):
    pass


def replace(temporary, path):
    os.replace(temporary, path)


def durable(path, value):
    text = json.dumps(value, ensure_ascii=False, allow_nan=False).encode("utf-8")
    temporary = os.path.splitext(path)[0] + ".tmp"
    with open(temporary, "wb") as file:
        file.write(text)
        file.flush()
        os.fsync(file.fileno())
    replace(temporary, path)
    folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def save(job, receipt):
    receipt["updated_at"] = int(time.time())
    try:
        durable(os.path.join(job, "receipt.json"), receipt)
    except (OSError, ValueError) as error:
        raise ReceiptUnwritable() from error


def try_save(job, receipt):
    try:
        save(job, receipt)
    except ReceiptUnwritable:
        pass


def lock(path):
    file = open(path, "a+b")
    try:
        fcntl.flock(file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BaseException:
        file.close()
        raise
    return file


def discard_staging(job):
    shutil.rmtree(os.path.join(job, "package"), ignore_errors=True)
    for name in ("archive.zip", "kit-request.json"):
        try:
            os.remove(os.path.join(job, name))
        except OSError:
            pass


def token(value):
    return isinstance(value, str) and TOKEN.fullmatch(value) is not None


def issues(value):
    if not isinstance(value, list) or len(value) > ISSUE_LIMIT:
        return None
    kept = []
    for entry in value:
        if not isinstance(entry, dict) or not token(entry.get("key")) or not token(entry.get("code")):
            return None
        item = {"key": entry["key"], "code": entry["code"]}
        for name, fact in entry.items():
            if len(item) == 2 + ISSUE_FACTS:
                break
            if name not in item and token(name) and token(fact):
                item[name] = fact
        kept.append(item)
    return kept


def storable(value, depth):
    # Only what the edge's reader accepts back is stored: bounded nesting and numbers that fit a double.
    if depth > PLAN_DEPTH:
        return False
    if isinstance(value, dict):
        return all(storable(item, depth + 1) for item in value.values())
    if isinstance(value, list):
        return all(storable(item, depth + 1) for item in value)
    if isinstance(value, int) and not isinstance(value, bool):
        try:
            float(value)
        except OverflowError:
            return False
    return True


def step(receipt, value, request):
    name, state = value.get("step"), value.get("state")
    if not token(name) or state not in ("running", "completed"):
        raise InvalidOutput("step")
    steps = [entry for entry in receipt.get("steps", []) if entry.get("step") != name]
    steps.append({"step": name, "state": state})
    receipt["steps"] = steps
    if len(steps) > STEP_LIMIT:
        raise InvalidOutput("steps")


def preview(receipt, value, request):
    plan, digest = value.get("plan"), value.get("digest")
    if request.get("action") != "preview" or not isinstance(plan, dict) or not isinstance(digest, str):
        raise InvalidOutput("preview")
    if HEX_DIGEST.fullmatch(digest) is None or not storable(plan, 1):
        raise InvalidOutput("preview")
    receipt["result"] = {"event": "preview", "plan": plan, "digest": digest}


def completed(receipt, value, request):
    installation, digest = value.get("installation_id"), value.get("digest")
    if request.get("action") != "install" or not token(installation):
        raise InvalidOutput("completed")
    if not isinstance(digest, str) or digest != request.get("digest"):
        raise InvalidOutput("completed")
    receipt["result"] = {"event": "completed", "installation_id": installation, "digest": digest}


def error(receipt, value, request):
    code = value.get("code")
    if isinstance(code, (list, dict)):
        raise InvalidOutput("error")
    receipt["error"] = code if isinstance(code, str) and code in KIT_ERRORS else "installation_failed"
    kept = issues(value.get("errors"))
    if kept:
        receipt["errors"] = kept


def invalid(receipt, value, request):
    kept = issues(value.get("errors"))
    if kept is None:
        raise InvalidOutput("invalid")
    receipt["error"] = "invalid_answers"
    receipt["errors"] = kept


EVENTS = {"step": step, "preview": preview, "completed": completed, "error": error, "invalid": invalid}


def event(receipt, value, request):
    if not isinstance(value, dict):
        raise InvalidOutput("event")
    protocol, kind = value.get("protocol"), value.get("event")
    if type(protocol) is not int or protocol != 1 or not isinstance(kind, str) or kind not in EVENTS:
        raise InvalidOutput("event")
    try:
        json.dumps(value, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, UnicodeEncodeError):
        raise InvalidOutput("event")
    EVENTS[kind](receipt, value, request)


def reject_constant(name):
    raise InvalidOutput("constant")


def parse_line(line):
    return json.loads(line.decode("utf-8"), parse_constant=reject_constant)


END = object()


def stdout_lines(pipe, lines):
    try:
        while True:
            line = pipe.readline(LIMIT + 1)
            if not line:
                break
            if len(line) > LIMIT:
                lines.put(InvalidOutput("line"))
                return
            lines.put(line)
    except BaseException as failure:
        lines.put(InvalidOutput(str(failure)))
        return
    finally:
        lines.put(END)


def diagnostics(pipe, path):
    kept = 0
    try:
        with open(path, "wb") as log:
            while True:
                chunk = pipe.read1(DIAGNOSTICS_CHUNK)
                if not chunk:
                    break
                if kept < DIAGNOSTICS_LIMIT:
                    piece = chunk[: DIAGNOSTICS_LIMIT - kept]
                    log.write(piece)
                    log.flush()
                    kept += len(piece)
    except OSError:
        # Keep draining so that the kit never blocks on a full pipe.
        while pipe.read(DIAGNOSTICS_CHUNK):
            pass


def process_table():
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/" + entry + "/stat", "rb") as file:
                text = file.read().decode("ascii", "replace")
        except OSError:
            continue
        fields = text[text.rindex(")") + 2 :].split()
        table[int(entry)] = (int(fields[1]), fields[0])
    return table


def descendants():
    table = process_table()
    children = {}
    for pid, (parent, state) in table.items():
        children.setdefault(parent, []).append(pid)
    found, frontier = [], [os.getpid()]
    while frontier:
        for pid in children.get(frontier.pop(), []):
            found.append((pid, table[pid][0], table[pid][1]))
            frontier.append(pid)
    return found


def kill_descendants():
    # The supervisor is a child subreaper, so every process the kit left behind (also one that called
    # setsid() or double-forked) is still below it here.
    end = time.monotonic() + TREE_KILL_WAIT
    while True:
        remaining = False
        for pid, parent, state in descendants():
            remaining = True
            if state == "Z":
                if parent == os.getpid():
                    try:
                        os.waitpid(pid, os.WNOHANG)
                    except ChildProcessError:
                        pass
                continue
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if not remaining:
            return
        if time.monotonic() > end:
            raise TimeoutError("kit processes survive")
        time.sleep(0.02)


def stop(child):
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    child.wait(timeout=EXIT_WAIT)
    kill_descendants()


def contain():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl")


def prior_group_alive(root):
    path = os.path.join(root, "active.json")
    if not os.path.exists(path):
        return False
    with open(path, "rb") as file:
        group = json.loads(file.read().decode("utf-8")).get("group")
    if type(group) is not int or group <= 1:
        raise ValueError("active.json")
    # The recorded group is only probed, never signalled: after a crash its id may have been reused.
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    listing = subprocess.run(
        ["ps", "-ax", "-o", "pgid=", "-o", "stat="],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        timeout=LISTING_WAIT,
        check=True,
    )
    members = []
    for row in listing.stdout.decode("ascii", "replace").splitlines():
        fields = row.split()
        if len(fields) == 2 and fields[0] == str(group):
            members.append(fields[1])
    if members:
        return any(not state.startswith("Z") for state in members)
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def read_json(path):
    with open(path, "rb") as file:
        return json.loads(file.read().decode("utf-8"))


def supervise(job, root, receipt, request, held):
    kit = None
    try:
        try:
            held.append(lock(os.path.join(root, "installer.lock")))
        except OSError:
            receipt["state"], receipt["error"] = "failed", "installer_busy"
            return None
        if prior_group_alive(root):
            receipt["state"], receipt["error"] = "failed", "installer_busy"
            return None
        if os.path.exists(os.path.join(job, "cancel")):
            receipt["state"] = "cancelled"
            return None
        contain()
        folder = os.path.join(job, "package", os.listdir(os.path.join(job, "package"))[0])
        installer = os.path.join(folder, "scripts", "install.py")
        gate = GATED_INSTALLER % {"wait": GATE_WAIT, "poll": GATE_POLL}
        kit = subprocess.Popen(
            [sys.executable, "-I", "-c", gate, job, installer],
            cwd=folder,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            pass_fds=(held[0].fileno(),),
        )
        durable(os.path.join(root, "active.json"), {"group": kit.pid, "supervisor": os.getpid()})
        durable(os.path.join(job, "admitted"), {"ready": True})
        receipt["state"] = "running"
        try_save(job, receipt)
        lines = queue.Queue(QUEUE_LINES)
        threading.Thread(target=stdout_lines, args=(kit.stdout, lines), daemon=True).start()
        threading.Thread(
            target=diagnostics, args=(kit.stderr, os.path.join(job, "diagnostics.log")), daemon=True
        ).start()
        started = time.monotonic()
        deadline = started + (PREVIEW_DEADLINE if request.get("action") == "preview" else INSTALL_DEADLINE)
        last_save = started
        ended = False
        while not (ended and kit.poll() is not None):
            if os.path.exists(os.path.join(job, "cancel")):
                receipt["state"] = "cancelled"
                return kit
            if time.monotonic() > deadline:
                receipt["state"], receipt["error"] = "failed", "installer_timeout"
                return kit
            if ended:
                try:
                    kit.wait(timeout=MESSAGE_WAIT)
                except subprocess.TimeoutExpired:
                    pass
            else:
                try:
                    item = lines.get(timeout=MESSAGE_WAIT)
                except queue.Empty:
                    item = None
                if isinstance(item, Exception):
                    raise item
                if item is END:
                    ended = True
                elif item is not None:
                    event(receipt, parse_line(item), request)
                    try_save(job, receipt)
            if time.monotonic() - last_save >= SAVE_EVERY:
                try_save(job, receipt)
                last_save = time.monotonic()
        if kit.returncode == 0 and "result" in receipt and "error" not in receipt:
            receipt["state"] = "completed"
        else:
            receipt["state"] = "failed"
            receipt.setdefault("error", "installer_failed")
        return kit
    except Exception:
        receipt["state"], receipt["error"] = "failed", "invalid_installer_output"
        return kit


def run(job, root):
    receipt = read_json(os.path.join(job, "receipt.json"))
    request = read_json(os.path.join(job, "kit-request.json"))
    held = []
    kit = supervise(job, root, receipt, request, held)
    if kit is not None:
        # Stopped even after a clean exit, so that no background work of the kit survives the run.
        try:
            stop(kit)
        except Exception:
            receipt["state"], receipt["error"] = "uncertain", "process_cleanup_failed"
    discard_staging(job)
    try_save(job, receipt)
    for file in held:
        file.close()


if __name__ == "__main__":
    os.umask(0o077)
    run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
