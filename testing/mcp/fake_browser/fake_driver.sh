#!/bin/sh
# Started in place of node for the protected browser: ignores the driver script and its options
# and runs the fake driver beside this file, keeping stream 2 (the private value pipe) as it is.
# With ZARN_MCP_TRANSCRIPT set, every line over its standard input and output is also copied into
# "$ZARN_MCP_TRANSCRIPT.in" and "$ZARN_MCP_TRANSCRIPT.out", as node_with_transcript.sh does for the
# real driver.
driver="$(dirname "$0")/fake_driver.mjs"
if [ -n "${ZARN_MCP_TRANSCRIPT:-}" ]; then
    tee -a "$ZARN_MCP_TRANSCRIPT.in" | node "$driver" | tee -a "$ZARN_MCP_TRANSCRIPT.out"
else
    exec node "$driver"
fi
