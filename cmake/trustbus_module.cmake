# How a trustbus module library is built; shared by the source tree and the installed CMake
# package (find_package(trustbus)), so an out-of-tree module is linked exactly like ours.
#
#   trustbus_add_module(NAME [EXPORTS MAP_FILE] SOURCES...)
#
# makes lib<NAME>.so linked to trustbus::host, with hidden visibility, its calls to its own
# functions bound inside it (-Wl,-Bsymbolic, so two modules may export the same handler name)
# and only what MAP_FILE exports left visible (default: module_exports.map beside this file:
# <name>_init, <name>_start, proc_* handlers and the look-ups the modules name). Every symbol
# must resolve at link time unless TRUSTBUS_MODULE_ALLOW_UNDEFINED is set (sanitizer builds
# whose runtime lives in the executable).
include_guard(GLOBAL)

set(TRUSTBUS_MODULE_EXPORTS "${CMAKE_CURRENT_LIST_DIR}/module_exports.map")

function(trustbus_add_module name)
  cmake_parse_arguments(ARG "" "EXPORTS" "" ${ARGN})
  if(NOT ARG_EXPORTS)
    set(ARG_EXPORTS "${TRUSTBUS_MODULE_EXPORTS}")
  endif()
  add_library(${name} SHARED ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE trustbus::host)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${ARG_EXPORTS}")
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic "-Wl,--version-script=${ARG_EXPORTS}")
  if(NOT TRUSTBUS_MODULE_ALLOW_UNDEFINED)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
