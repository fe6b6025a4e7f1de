#!/bin/sh
# Started in place of node for the protected browser: ignores the driver script and its options
# and runs the fake driver beside this file, keeping stream 2 (the private value pipe) as it is.
exec node "$(dirname "$0")/fake_driver.mjs"
