# One npm step of the web build, run by web/CMakeLists.txt as `cmake -P`:
#
#   -DSTEP=ci     install node_modules from package-lock.json, unless the installed tree already
#                 matches the lock file (npm's own node_modules/.package-lock.json is newer)
#   -DSTEP=build  build the pages into OUT_DIR
#
# Every build folder shares web/node_modules, so the steps of all build folders take one lock in
# turn: a second build folder never reinstalls node_modules under a build that reads it.
cmake_minimum_required(VERSION 3.25)

foreach(variable STEP WEB_DIR NPM STAMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "npm_step.cmake: ${variable} is not set")
  endif()
endforeach()

file(LOCK "${WEB_DIR}/.npm-step.lock" GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "npm_step.cmake: cannot lock ${WEB_DIR}/.npm-step.lock: ${lock_result}")
endif()

if(STEP STREQUAL "ci")
  set(lock_file "${WEB_DIR}/package-lock.json")
  set(installed "${WEB_DIR}/node_modules/.package-lock.json")
  if(EXISTS "${installed}" AND NOT "${lock_file}" IS_NEWER_THAN "${installed}")
    message(STATUS "web: node_modules matches package-lock.json")
  else()
    execute_process(
      COMMAND "${NPM}" ci --no-audit --no-fund --prefer-offline
      WORKING_DIRECTORY "${WEB_DIR}"
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "web: npm ci failed (${result})")
    endif()
  endif()
elseif(STEP STREQUAL "build")
  if(NOT DEFINED OUT_DIR)
    message(FATAL_ERROR "npm_step.cmake: OUT_DIR is not set")
  endif()
  execute_process(
    COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "web: npm run build failed (${result})")
  endif()
else()
  message(FATAL_ERROR "npm_step.cmake: unknown STEP ${STEP}")
endif()

file(TOUCH "${STAMP}")
