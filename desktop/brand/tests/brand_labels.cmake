# Run by ctest after the discovered tests of a brand test binary are defined: each also carries the
# label "brand" besides its kind. ZARN_BRAND_TESTS_FILE and ZARN_BRAND_KIND are set by the line
# that registers this file (desktop/CMakeLists.txt).
if(EXISTS "${ZARN_BRAND_TESTS_FILE}")
  file(STRINGS "${ZARN_BRAND_TESTS_FILE}" zarn_brand_lines REGEX "^add_test\\(\\[=\\[")
  foreach(line IN LISTS zarn_brand_lines)
    string(REGEX MATCH "^add_test\\(\\[=\\[([^]]+)\\]=\\]" matched "${line}")
    set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS "${ZARN_BRAND_KIND};brand")
  endforeach()
endif()
