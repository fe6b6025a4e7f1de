#!/usr/bin/env python3
"""A scripted ACP agent for what a real agent never does. The mode is the first argument:

  stubborn        ignores SIGTERM and the end of its input, starts two grandchildren that do the same,
                  prints "ready" once they run, and never exits by itself
  escaping        as stubborn, but one grandchild calls setsid and the other setpgid(0, 0), so both
                  leave the agent's process group; "ready" comes once both have left it
  exit-on-eof     prints "ready" and exits when its input ends
  limits          answers request 1 with a line of exactly 4 MiB, request 2 with a line one byte
                  longer (no line feed needed to close the connection)
  odd-output      for request 1 writes a batch array, a bare number, a non-JSON line, a response with a
                  string id and one with a negative id, then answers it; its last line has no line feed
  flood           sends 17 requests at once (ids 1..17) and echoes back, one line each, every line it reads
  exit-mid-call   exits as soon as it has read one request
  stop-reading    never reads its input; prints "ready" and sleeps
  emit-frames N   writes N notification lines of exactly 4 MiB each, then exits (benchmarks)
"""
import json
import os
import signal
import sys
import time

FOUR_MIB = 4 * 1024 * 1024


def out(text, end="\n"):
    sys.stdout.buffer.write((text + end).encode())
    sys.stdout.buffer.flush()


def sleep_forever():
    while True:
        time.sleep(60)


def read_request():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)


def sized_response(request_id, size):
    head = '{"jsonrpc":"2.0","id":%d,"result":"' % request_id
    tail = '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


def main():
    mode = sys.argv[1]
    if mode in ("stubborn", "escaping"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        left_group, told = os.pipe()
        for leave in (os.setsid, lambda: os.setpgid(0, 0)):
            if os.fork() == 0:
                if mode == "escaping":
                    leave()
                os.write(told, b"x")
                sleep_forever()
        os.close(told)
        for _ in range(2):
            os.read(left_group, 1)
        try:
            out("ready")
            sys.stdin.buffer.read()
        except OSError:
            pass  # a reader that went away is ignored as well
        sleep_forever()
    elif mode == "exit-on-eof":
        out("ready")
        sys.stdin.buffer.read()
    elif mode == "limits":
        first = read_request()
        out(sized_response(first["id"], FOUR_MIB))
        second = read_request()
        out(sized_response(second["id"], FOUR_MIB + 1))
        sys.stdin.buffer.read()
    elif mode == "odd-output":
        request = read_request()
        out('[{"jsonrpc":"2.0","id":%d,"result":"batch"}]' % request["id"])
        out("17")
        out("this is not JSON")
        out('{"jsonrpc":"2.0","id":"%d","result":"string id"}' % request["id"])
        out('{"jsonrpc":"2.0","id":-%d,"result":"negative id"}' % request["id"])
        out('{"jsonrpc":"2.0","id":%d,"result":"answer"}' % request["id"], end="")
    elif mode == "flood":
        for request_id in range(1, 18):
            out('{"jsonrpc":"2.0","id":%d,"method":"session/request_permission","params":{}}' % request_id)
        for line in sys.stdin.buffer:
            out(json.dumps({"jsonrpc": "2.0", "method": "echo", "params": json.loads(line)}))
    elif mode == "exit-mid-call":
        read_request()
    elif mode == "emit-frames":
        head = '{"jsonrpc":"2.0","method":"bench","params":"'
        tail = '"}'
        line = (head + "x" * (FOUR_MIB - len(head) - len(tail)) + tail + "\n").encode()
        for _ in range(int(sys.argv[2])):
            sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
    elif mode == "stop-reading":
        out("ready")
        sleep_forever()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
