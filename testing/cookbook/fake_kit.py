# A fake kit installer for the edge's integration tests, steered by the request's answers:
#   "wait_for": a path; the result comes only once that file exists (60 s at most)
#   "pid_file": a path; a child and a grandchild that left the session (setsid) are started, and
#               the pids of the kit, the child and the grandchild are written there as JSON
# The kit reports two steps and then its result: a preview plan that repeats the answers, or
# the completed installation with the request's digest.
import json
import os
import subprocess
import sys
import time


def emit(event, **members):
    sys.stdout.write(json.dumps(dict(protocol=1, event=event, **members)) + "\n")
    sys.stdout.flush()


with open(sys.argv[2], encoding="utf-8") as file:
    request = json.load(file)
answers = request["answers"]
emit("step", step="fetch", state="running")
if "pid_file" in answers:
    sleeper = [sys.executable, "-c", "import time; time.sleep(300)"]
    child = subprocess.Popen(sleeper, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    escaped = subprocess.Popen(sleeper, start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(answers["pid_file"] + ".tmp", "w") as file:
        json.dump([os.getpid(), child.pid, escaped.pid], file)
    os.rename(answers["pid_file"] + ".tmp", answers["pid_file"])
if "wait_for" in answers:
    end = time.monotonic() + 60
    while not os.path.exists(answers["wait_for"]) and time.monotonic() < end:
        time.sleep(0.02)
emit("step", step="fetch", state="completed")
if request["action"] == "preview":
    emit("preview", plan={"answers": answers}, digest="d" * 64)
else:
    emit("completed", installation_id="installation-1", digest=request["digest"])
