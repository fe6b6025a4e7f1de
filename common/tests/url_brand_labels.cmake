# Run by ctest after the discovered tests of zarn_common_itests are defined: the oracle run of the
# URL layer against Node also carries the label "brand", since the brand bridge's guard rests on it.
# ZARN_URL_ITESTS_FILE is set by the line that registers this file.
if(EXISTS "${ZARN_URL_ITESTS_FILE}")
  file(STRINGS "${ZARN_URL_ITESTS_FILE}" zarn_url_oracle_lines REGEX "^add_test\\(\\[=\\[UrlOracle\\.")
  foreach(line IN LISTS zarn_url_oracle_lines)
    string(REGEX MATCH "^add_test\\(\\[=\\[([^]]+)\\]=\\]" matched "${line}")
    set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES LABELS "integration;brand")
  endforeach()
endif()
