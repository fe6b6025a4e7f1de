# cmake -DSOURCE_DIR=<edge-core/acp> -P check_acp_layers.cmake: fails when a folder of the agent
# protocol code includes a header of a folder above it, or when a folder has no place in the order.
#
# The order, lowest first: a folder uses only itself and the folders before it. A type two folders
# share lives in the lower one (edge-core/README.md says which folder holds what).
cmake_minimum_required(VERSION 3.25)

set(layers proto profile catalog record approval agent usage)

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "no folder ${SOURCE_DIR}")
endif()

file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(problems "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${SOURCE_DIR}/${entry}" AND NOT entry IN_LIST layers)
    list(APPEND problems "acp/${entry}/ has no place in the order (cmake/check_acp_layers.cmake)")
  endif()
endforeach()

set(allowed "")
set(checked 0)
foreach(layer IN LISTS layers)
  list(APPEND allowed "${layer}")
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]edge-core/acp/")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "edge-core/acp/(([^/\">]+)/[^\">]*)")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      set(used "${CMAKE_MATCH_2}")
      if(NOT used IN_LIST allowed)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        list(APPEND problems "acp/${shown} includes acp/${header}: acp/${used}/ is above acp/${layer}/")
      endif()
    endforeach()
  endforeach()
endforeach()

# A check that found no sources looked at the wrong folder.
if(checked EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
if(problems)
  list(JOIN problems "\n  " shown)
  message(FATAL_ERROR "agent protocol folders out of order:\n  ${shown}")
endif()
