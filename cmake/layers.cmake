# The layer map of the quelt_layer lines (CMakeLists.txt) made the build's
# truth three ways:
# - each file of src/<folder> compiles with a view of src/ that holds only
#   what its line names (links under layers/<folder> in the build tree), so
#   a forbidden include does not compile, whatever its spelling;
# - the include check names each include its folder's line does not allow,
#   and refuses the spellings a view cannot stop (relative and absolute
#   paths) and angle brackets for project headers. It runs in every build
#   and as a test, which also shows on planted files that it refuses;
# - the table of src/README.md is written from the lines at each configure.

# ---------------------------------------------------------------- views
# What naming an entry brings into view: the entry itself and, through its
# headers, what its folder exposes (a single header brings only itself of
# its folder).
set(QUELT_VIEW_DIR ${CMAKE_BINARY_DIR}/layers)
set(QUELT_LAYERS_BELOW)
foreach(dir ${QUELT_LAYERS})
  if(QUELT_LAYER_${dir}_GENERIC)
    set(named ${QUELT_LAYER_${dir}_EXPOSES} ${QUELT_LAYER_${dir}_USES})
    list(REMOVE_ITEM named core)
    if(named)
      message(FATAL_ERROR "src/${dir} knows nothing of the product (GENERIC): its quelt_layer line may name core alone, "
                          "not ${named}")
    endif()
  endif()
  set(view_${dir} ${dir})
  set(exposed_${dir} ${dir})
  foreach(scope EXPOSES USES)
    foreach(entry ${QUELT_LAYER_${dir}_${scope}})
      string(REGEX MATCH "^[^/]*" folder ${entry})
      if(NOT folder IN_LIST QUELT_LAYERS_BELOW)
        message(FATAL_ERROR "src/${dir} names ${entry}, but ${folder} has no quelt_layer line above it")
      endif()
      set(reach ${entry} ${exposed_${folder}})
      if(NOT entry STREQUAL folder)
        list(REMOVE_ITEM reach ${folder})
      endif()
      list(APPEND view_${dir} ${reach})
      if(scope STREQUAL "EXPOSES")
        list(APPEND exposed_${dir} ${reach})
      endif()
    endforeach()
  endforeach()
  # A whole folder covers its single headers.
  foreach(list view_${dir} exposed_${dir})
    list(REMOVE_DUPLICATES ${list})
    foreach(entry ${${list}})
      string(REGEX MATCH "^[^/]*" folder ${entry})
      if(NOT entry STREQUAL folder AND folder IN_LIST ${list})
        list(REMOVE_ITEM ${list} ${entry})
      endif()
    endforeach()
  endforeach()
  list(APPEND QUELT_LAYERS_BELOW ${dir})

  # Made afresh at each configure; links only, never followed on removal.
  file(REMOVE_RECURSE ${QUELT_VIEW_DIR}/${dir})
  foreach(entry ${view_${dir}})
    get_filename_component(parent ${QUELT_VIEW_DIR}/${dir}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${entry} ${QUELT_VIEW_DIR}/${dir}/${entry} SYMBOLIC)
  endforeach()
  # On the sources, not the library: every target that compiles a file of
  # the folder (the executables compile app/main.cpp) sees through its view.
  file(GLOB_RECURSE srcs ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/src/${dir}/*.c)
  if(srcs)
    set_source_files_properties(${srcs} PROPERTIES INCLUDE_DIRECTORIES ${QUELT_VIEW_DIR}/${dir})
  endif()
endforeach()

# ---------------------------------------------------------------- table
# One line per folder, top down: the folders it names (or "everything
# below"), and its remarks: its NOTE, GENERIC, the single headers others
# may take from it.
function(quelt_layer_pad out n least)
  if(n LESS least)
    set(n ${least})
  endif()
  string(REPEAT " " ${n} pad)
  set(${out} "${pad}" PARENT_SCOPE)
endfunction()

function(quelt_layer_table out)
  set(layers ${QUELT_LAYERS})
  foreach(dir ${layers})
    set(named ${QUELT_LAYER_${dir}_EXPOSES} ${QUELT_LAYER_${dir}_USES})
    foreach(entry ${named})
      string(REGEX MATCH "^[^/]*" folder ${entry})
      set(included_${folder} TRUE)
      # A line that also names the whole folder includes more than the header.
      if(NOT entry STREQUAL folder AND NOT folder IN_LIST named)
        list(APPEND notes_${folder} "${dir} include only ${entry}")
      endif()
    endforeach()
  endforeach()
  list(REVERSE layers)
  set(below ${layers})
  set(table "")
  foreach(dir ${layers})
    list(REMOVE_ITEM below ${dir})
    set(named ${QUELT_LAYER_${dir}_EXPOSES} ${QUELT_LAYER_${dir}_USES})
    list(TRANSFORM named REPLACE "/.*" "")
    set(names "")
    foreach(other ${layers})
      if(other IN_LIST named)
        list(APPEND names ${other})
      endif()
    endforeach()
    set(notes ${QUELT_LAYER_${dir}_NOTE})
    if(QUELT_LAYER_${dir}_GENERIC)
      list(APPEND notes "knows nothing of the product")
    endif()
    list(APPEND notes ${notes_${dir}})
    list(JOIN notes "; " notes)
    list(LENGTH below n)
    if(n GREATER 3 AND names STREQUAL below)
      set(names "everything below")
    else()
      list(JOIN names " " names)
    endif()
    if(below AND NOT included_${dir})
      string(APPEND names "; nothing includes ${dir}")
    endif()
    if(NOT names AND notes)
      set(names "(${notes})")
      set(notes "")
    elseif(NOT names)
      set(names "nothing")
    endif()
    string(LENGTH "${dir}" n)
    math(EXPR n "11 - ${n}")
    quelt_layer_pad(pad ${n} 1)
    set(line "${dir}${pad}-> ${names}")
    if(notes)
      string(LENGTH "${line}" n)
      math(EXPR n "38 - ${n}")
      quelt_layer_pad(pad ${n} 2)
      string(APPEND line "${pad}(${notes})")
    endif()
    string(APPEND table "${line}\n")
  endforeach()
  set(${out} "${table}" PARENT_SCOPE)
endfunction()

# Between the two marker lines of src/README.md; written only when it
# changed, so that a configure leaves the source tree alone.
quelt_layer_table(table)
set(readme ${CMAKE_SOURCE_DIR}/src/README.md)
set(begin "<!-- layer table: written from the quelt_layer lines of CMakeLists.txt at configure time; edit those -->\n")
set(end "<!-- end of layer table -->\n")
file(READ ${readme} text)
string(FIND "${text}" "${begin}" at_begin)
string(FIND "${text}" "${end}" at_end)
if(at_begin EQUAL -1 OR at_end LESS at_begin)
  message(FATAL_ERROR "src/README.md lacks the marker lines of the layer table:\n${begin}${end}")
endif()
string(LENGTH "${begin}" n)
math(EXPR at_body "${at_begin} + ${n}")
string(SUBSTRING "${text}" 0 ${at_body} head)
string(SUBSTRING "${text}" ${at_end} -1 tail)
set(wanted "${head}```\n${table}```\n${tail}")
if(NOT wanted STREQUAL text)
  file(WRITE ${readme} "${wanted}")
endif()

# ---------------------------------------------------------------- check
set(map "")
foreach(dir ${QUELT_LAYERS})
  string(APPEND map "${dir}:${QUELT_LAYER_${dir}_EXPOSES};${QUELT_LAYER_${dir}_USES}\n")
endforeach()
# Written only when it changed, so that a configure alone reruns nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers.map CONTENT "${map}" @ONLY)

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
  set(fixtures ${CMAKE_SOURCE_DIR}/tests/fixtures/layers)
  add_test(NAME layers.map
           COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DMAP=${CMAKE_BINARY_DIR}/layers.map
                   -P ${QUELT_LAYER_CHECK})
  # Planted files (tools including app, the bridge including the browser,
  # relative, absolute and angle-bracket spellings): the check must name
  # each as its table says, and pass the allowed ones.
  add_test(NAME layers.forbidden_include_fails
           COMMAND ${CMAKE_COMMAND} -DSRC=${fixtures}/src -DMAP=${CMAKE_BINARY_DIR}/layers.map
                   -DCHECK=${QUELT_LAYER_CHECK} -DCASES=${fixtures}/check_cases.txt
                   -P ${CMAKE_SOURCE_DIR}/cmake/layers/expect_check.cmake)
  # The views themselves: an include the map forbids finds no file.
  add_test(NAME layers.views_hide_forbidden_headers
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DVIEWS=${QUELT_VIEW_DIR}
                   -DGENERATED=${CMAKE_BINARY_DIR}/generated -DCASES=${fixtures}/view_cases.txt
                   -DWORK=${CMAKE_BINARY_DIR}/layers-view-test
                   -P ${CMAKE_SOURCE_DIR}/cmake/layers/expect_view.cmake)
  set_tests_properties(layers.map layers.forbidden_include_fails layers.views_hide_forbidden_headers
                       PROPERTIES LABELS unit)
endif()
