#!/bin/sh
# Runs the program named by ZARN_MCP_LAUNCHED with our arguments as a child of this shell, as npx
# and other launchers do, so that the real server is the grandchild of whoever started us.
"$ZARN_MCP_LAUNCHED" "$@"
exit $?
