#!/usr/bin/env python3
"""A scriptable MCP server over stdio for what no real server does.

Options:
  --log PATH          append every line received, one per line
  --no-initialize     never answer "initialize"
  --ignore-eof        keep running after the end of standard input
  --grandchild        start a sleeping grandchild in our process group
  --hang-list         never answer "tools/list"
  --pages N           serve tools/list in N pages of one tool each
  --repeat-cursor     the last page names the first page's cursor again
  --protocol VERSION  the protocolVersion of the initialize answer
  --tools NAMES       list these tools (comma-separated) on one page instead of tool0, tool1, ...,
                      and answer resources/list with no resources
Tools: "echo" {text}, "hang" (never answers), "raw" {lines: [...], prefix, suffix} writes the
given lines as they are (UTF-8), then its own answer wrapped in prefix and
suffix; "huge" {bytes} writes one line of that many bytes before its answer; "big" {bytes} answers
with a text of that many bytes; "fail" {texts: [...]} answers isError true with those text items.
"""
import json
import os
import signal
import subprocess
import sys
import time

args = sys.argv[1:]
def flag(name):
    return name in args
def option(name, default=None):
    return args[args.index(name) + 1] if name in args else default

log_path = option('--log')
pages = int(option('--pages', '1'))
protocol = option('--protocol', '2025-11-25')
out = sys.stdout.buffer

if flag('--grandchild'):
    subprocess.Popen(['sleep', '600'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
if flag('--ignore-eof'):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

def write(raw):
    try:
        out.write(raw + b'\n')
        out.flush()
    except BrokenPipeError:
        # The client stopped reading (a line over its limit): nothing more to say.
        os._exit(0)

def answer(message_id, result, prefix=b'', suffix=b''):
    line = json.dumps({'jsonrpc': '2.0', 'id': message_id, 'result': result}).encode()
    write(prefix + line + suffix)

def text_result(text):
    return {'content': [{'type': 'text', 'text': text}]}

def tools_page(index):
    named = option('--tools')
    if named is not None:
        return {'tools': [{'name': name, 'description': 'fake ' + name, 'inputSchema': {'type': 'object'}}
                          for name in named.split(',') if name]}
    page = {'tools': [{'name': 'tool%d' % index, 'inputSchema': {'type': 'object'}}]}
    if index + 1 < pages:
        page['nextCursor'] = 'cursor%d' % (index + 1)
    elif flag('--repeat-cursor') and pages > 1:
        page['nextCursor'] = 'cursor1'
    return page

for raw in sys.stdin.buffer:
    if log_path:
        with open(log_path, 'ab') as log:
            log.write(raw if raw.endswith(b'\n') else raw + b'\n')
    try:
        message = json.loads(raw)
    except ValueError:
        continue
    if not isinstance(message, dict) or 'id' not in message or 'method' not in message:
        continue
    method = message['method']
    params = message.get('params') or {}
    if method == 'initialize':
        if not flag('--no-initialize'):
            answer(message['id'], {'protocolVersion': protocol, 'capabilities': {'tools': {}},
                                   'serverInfo': {'name': 'fake', 'version': '1'}})
    elif method == 'tools/list':
        if flag('--hang-list'):
            continue
        cursor = params.get('cursor')
        index = int(cursor[len('cursor'):]) if cursor else 0
        answer(message['id'], tools_page(index))
    elif method == 'tools/call':
        name = params.get('name')
        arguments = params.get('arguments') or {}
        if name == 'hang':
            continue
        if name == 'echo':
            answer(message['id'], text_result(arguments.get('text', '')))
        elif name == 'raw':
            for line in arguments.get('lines', []):
                write(line.encode('utf-8'))
            answer(message['id'], text_result('raw'), arguments.get('prefix', '').encode('utf-8'),
                   arguments.get('suffix', '').encode('utf-8'))
        elif name == 'big':
            answer(message['id'], text_result('x' * int(arguments['bytes'])))
        elif name == 'fail':
            answer(message['id'], {'content': [{'type': 'text', 'text': text}
                                                for text in arguments.get('texts', [])], 'isError': True})
        elif name == 'huge':
            write(b'x' * int(arguments['bytes']))
            answer(message['id'], text_result('huge'))
        else:
            write(json.dumps({'jsonrpc': '2.0', 'id': message['id'],
                              'error': {'code': -32602, 'message': 'unknown tool'}}).encode())
    elif method == 'resources/list' and option('--tools') is not None:
        answer(message['id'], {'resources': []})
    elif method == 'ping':
        answer(message['id'], {})

if flag('--ignore-eof'):
    while True:
        time.sleep(60)
