# cmake -DEXECUTABLE=<program> -P check_no_fakes.cmake: fails when the program holds a symbol of a
# platform fake, of the loopback test shell or of the test fixtures (zarn::test). The fakes live in
# zarn_platform_fakes, which the program does not link; this proves it on the finished binary.
execute_process(COMMAND nm --demangle --defined-only "${EXECUTABLE}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm ${EXECUTABLE}: ${errors}")
endif()
# A check that finds nothing must have looked at the real thing: the program's own shell is there.
if(NOT symbols MATCHES "zarn::platform::shell::ShellGtk")
  message(FATAL_ERROR "${EXECUTABLE} does not look like the program: no ShellGtk symbol")
endif()
string(REGEX MATCHALL
  "zarn::(platform::[A-Za-z0-9_:()]*(Fake|fake_|ShellLoopback|DialogsLoopback|Loopback(Server|Window|TestHooks))|test::)[A-Za-z0-9_]*"
  found "${symbols}")
if(found)
  list(REMOVE_DUPLICATES found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "${EXECUTABLE} links test code:\n  ${found}")
endif()
