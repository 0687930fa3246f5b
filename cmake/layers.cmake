# The include check of the layer map: every file of src/<folder> may include
# its own folder and the folders its quelt_layer line names, nothing else. It
# runs in every build (a wrong include fails the build) and as a test, which
# also shows on a planted file that a forbidden include is caught.
string(REPLACE "\\n" "\n" QUELT_LAYER_MAP_TEXT "${QUELT_LAYER_MAP}")
# Written only when it changed, so that a configure alone reruns nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers.map CONTENT "${QUELT_LAYER_MAP_TEXT}" @ONLY)

set(QUELT_LAYER_CHECK ${CMAKE_SOURCE_DIR}/cmake/layers/check.cmake)
file(GLOB_RECURSE QUELT_LAYER_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp
     ${CMAKE_SOURCE_DIR}/src/*.c)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/layers.stamp
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DMAP=${CMAKE_BINARY_DIR}/layers.map -P ${QUELT_LAYER_CHECK}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/layers.stamp
  DEPENDS ${QUELT_LAYER_FILES} ${QUELT_LAYER_CHECK} ${CMAKE_BINARY_DIR}/layers.map
  COMMENT "Checking the includes against the layer map"
  VERBATIM)
add_custom_target(quelt_layer_check ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.stamp)
foreach(lib ${QUELT_LIBS})
  add_dependencies(${lib} quelt_layer_check)
endforeach()

if(QUELT_TESTS)
  enable_testing()
  add_test(NAME layers.map
           COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DMAP=${CMAKE_BINARY_DIR}/layers.map
                   -P ${QUELT_LAYER_CHECK})
  # tools including app: the check must refuse it.
  add_test(NAME layers.forbidden_include_fails
           COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/tests/fixtures/layers/src -DMAP=${CMAKE_BINARY_DIR}/layers.map
                   -P ${QUELT_LAYER_CHECK})
  set_tests_properties(layers.map layers.forbidden_include_fails PROPERTIES LABELS unit)
  set_tests_properties(layers.forbidden_include_fails PROPERTIES
                       PASS_REGULAR_EXPRESSION "tools/uses_app\\.cpp includes app/")
endif()
