# The backend's native text tables come from the web interface's catalogue: its "native." keys,
# English and French, are written at configure time into a generated source that defines
# english_native_texts() and french_native_texts(). Editing the catalogue re-runs the step.
function(zarn_native_text_tables target catalogue)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${catalogue}")
  file(READ "${catalogue}" document)
  foreach(language IN ITEMS en fr)
    string(JSON count LENGTH "${document}" "${language}")
    set(table "{}")
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON key MEMBER "${document}" "${language}" ${index})
      if(NOT key MATCHES "^native\\.")
        continue()
      endif()
      string(JSON text GET "${document}" "${language}" "${key}")
      # The text goes back in as a JSON string: escape what JSON escapes.
      string(REPLACE "\\" "\\\\" text "${text}")
      string(REPLACE "\"" "\\\"" text "${text}")
      string(JSON table SET "${table}" "${key}" "\"${text}\"")
    endforeach()
    if(table MATCHES "\\)native_texts\"")
      message(FATAL_ERROR "${catalogue}: a native text holds the raw-string delimiter")
    endif()
    set(table_${language} "${table}")
  endforeach()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/native_text_tables.cpp")
  file(CONFIGURE OUTPUT "${generated}" CONTENT [=[
// Generated from web/src/i18n/desktop.json by desktop/native_texts/native_text_tables.cmake.
#include "desktop/native_texts/native_texts.h"

namespace zarn::desktop {

std::string_view english_native_texts()
{
    return R"native_texts(@table_en@)native_texts";
}

std::string_view french_native_texts()
{
    return R"native_texts(@table_fr@)native_texts";
}

}
]=] @ONLY)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
