# Run by ctest after the discovered tests of one test binary are defined (see zarn_add_test_labels in
# ZarnTargets.cmake): the tests whose names start with ZARN_LABELS_NAME_PREFIX get the labels
# ZARN_LABELS. The variables are set by the include file that registers this script.
if(EXISTS "${ZARN_LABELS_TESTS_FILE}")
  string(REPLACE "." "\\." zarn_labels_prefix_pattern "${ZARN_LABELS_NAME_PREFIX}")
  file(STRINGS "${ZARN_LABELS_TESTS_FILE}" zarn_labels_lines REGEX "^add_test\\(\\[=\\[${zarn_labels_prefix_pattern}")
  foreach(line IN LISTS zarn_labels_lines)
    string(REGEX MATCH "^add_test\\(\\[=\\[([^]]+)\\]=\\]" matched "${line}")
    set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS "${ZARN_LABELS}")
  endforeach()
endif()
