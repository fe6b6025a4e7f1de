#!/bin/sh
# Runs node with our arguments and copies every line that passes over its standard input and
# output into "$ZARN_MCP_TRANSCRIPT.in" and "$ZARN_MCP_TRANSCRIPT.out": the MCP transcript of a
# protected-browser driver, for tests that prove no secret value travels through MCP.
tee -a "$ZARN_MCP_TRANSCRIPT.in" | node "$@" | tee -a "$ZARN_MCP_TRANSCRIPT.out"
