# The program: its compiled-in origins, the embedded local pages and icons
# (one compressed GResource), the two executables and the install rules.

# ---------------------------------------------------------------- origins
# The library copy (default origins) serves the test programs; each
# executable compiles origins.cpp itself, which takes precedence over it.
set(QUELT_LOOPBACK_APP_ORIGIN "http://127.0.0.1:47810")
set(QUELT_LOOPBACK_API_ORIGIN "http://127.0.0.1:47811")

function(quelt_origin_definitions target app api)
  target_compile_definitions(${target} PRIVATE QUELT_APP_ORIGIN="${app}" QUELT_API_ORIGIN="${api}")
endfunction()

add_library(quelt_origins STATIC ${CMAKE_SOURCE_DIR}/src/app/origins.cpp)
quelt_origin_definitions(quelt_origins "${QUELT_APP_ORIGIN}" "${QUELT_API_ORIGIN}")
# Linked after the library group, where the references to it are.
if(TARGET quelt_app)
  target_link_libraries(quelt_app PUBLIC quelt_origins)
endif()

# ---------------------------------------------------------------- icons
# Rendered from the logo at build time, so the artwork has one source: the
# bundle icons by name and pixel size, which are also the sizes the hicolor
# theme holds. The window carries every one up to 256.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(QUELT_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(QUELT_ICON_SIZES "16x16:16" "22x22:22" "24x24:24" "32x32:32" "48x48:48" "64x64:64" "128x128:128"
    "128x128@2x:256" "icon:512")
set(QUELT_ICON_FILES)
foreach(spec ${QUELT_ICON_SIZES})
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  list(GET parts 1 px)
  add_custom_command(
    OUTPUT ${QUELT_ICON_DIR}/${name}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUELT_ICON_DIR}
    COMMAND ${RSVG_CONVERT} -w ${px} -h ${px} -f png -o ${QUELT_ICON_DIR}/${name}.png ${CMAKE_SOURCE_DIR}/pages/logo.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/pages/logo.svg
    COMMENT "Rendering icon ${name}.png"
    VERBATIM)
  list(APPEND QUELT_ICON_FILES ${QUELT_ICON_DIR}/${name}.png)
endforeach()

# ---------------------------------------------------------------- pages
# Every file in pages/ plus the web font (fetched into the cache by
# scripts/fetch-fonts, never committed).
set(QUELT_FONT_DIR "${CMAKE_SOURCE_DIR}/.cache/shabnam-font" CACHE PATH "Unpacked shabnam-font package")
if(NOT EXISTS ${QUELT_FONT_DIR}/dist/Shabnam.woff2)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-fonts RESULT_VARIABLE fetch_status)
endif()
foreach(f dist/Shabnam.woff2 dist/Shabnam-Bold.woff2 LICENSE)
  if(NOT EXISTS ${QUELT_FONT_DIR}/${f})
    message(FATAL_ERROR "${QUELT_FONT_DIR}/${f} is missing; run scripts/fetch-fonts")
  endif()
endforeach()

file(GLOB_RECURSE QUELT_PAGE_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/pages/*)
list(FILTER QUELT_PAGE_FILES EXCLUDE REGEX "(/\\.[^/]*|~|\\.swp)$")

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/ir/dorvenika/agent/pages\">\n")
foreach(f ${QUELT_PAGE_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/pages ${f})
  string(APPEND xml "    <file alias=\"${rel}\" compressed=\"true\">pages/${rel}</file>\n")
endforeach()
string(APPEND xml "    <file alias=\"fonts/Shabnam.woff2\" compressed=\"true\">font/dist/Shabnam.woff2</file>\n")
string(APPEND xml "    <file alias=\"fonts/Shabnam-Bold.woff2\" compressed=\"true\">font/dist/Shabnam-Bold.woff2</file>\n")
string(APPEND xml "    <file alias=\"fonts/LICENSE-Shabnam\" compressed=\"true\">font/LICENSE</file>\n")
string(APPEND xml "  </gresource>\n  <gresource prefix=\"/ir/dorvenika/agent/icons\">\n")
foreach(spec ${QUELT_ICON_SIZES})
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  string(APPEND xml "    <file alias=\"${name}.png\">icons/${name}.png</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

# The resource compiler looks files up under one source folder; a staging
# folder of links gives it pages/, font/ and icons/ side by side.
set(QUELT_RES_DIR ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${QUELT_RES_DIR})
file(CONFIGURE OUTPUT ${QUELT_RES_DIR}/quelt.gresource.xml CONTENT "${xml}")
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/pages ${QUELT_RES_DIR}/pages SYMBOLIC)
file(CREATE_LINK ${QUELT_FONT_DIR} ${QUELT_RES_DIR}/font SYMBOLIC)
file(CREATE_LINK ${QUELT_ICON_DIR} ${QUELT_RES_DIR}/icons SYMBOLIC)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
add_custom_command(
  OUTPUT ${QUELT_RES_DIR}/quelt_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name quelt_resources
          --sourcedir ${QUELT_RES_DIR} --target ${QUELT_RES_DIR}/quelt_resources.c
          ${QUELT_RES_DIR}/quelt.gresource.xml
  DEPENDS ${QUELT_RES_DIR}/quelt.gresource.xml ${QUELT_PAGE_FILES} ${QUELT_ICON_FILES}
          ${QUELT_FONT_DIR}/dist/Shabnam.woff2 ${QUELT_FONT_DIR}/dist/Shabnam-Bold.woff2 ${QUELT_FONT_DIR}/LICENSE
  COMMENT "Compiling the embedded pages"
  VERBATIM)
add_library(quelt_resources STATIC ${QUELT_RES_DIR}/quelt_resources.c)
target_link_libraries(quelt_resources PUBLIC PkgConfig::GIO)
# Generated code: not ours to keep warning-free.
set_source_files_properties(${QUELT_RES_DIR}/quelt_resources.c PROPERTIES COMPILE_OPTIONS "-w")
if(TARGET quelt_app)
  target_link_libraries(quelt_app PUBLIC quelt_resources)
endif()
target_link_libraries(quelt_all INTERFACE quelt_resources)

# ---------------------------------------------------------------- programs
add_executable(quelt-agent ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/src/app/origins.cpp)
quelt_origin_definitions(quelt-agent "${QUELT_APP_ORIGIN}" "${QUELT_API_ORIGIN}")
target_link_libraries(quelt-agent PRIVATE quelt_all)

# Same program talking to loopback origins, for the end-to-end tests.
add_executable(quelt-agent-loopback ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/src/app/origins.cpp)
quelt_origin_definitions(quelt-agent-loopback "${QUELT_LOOPBACK_APP_ORIGIN}" "${QUELT_LOOPBACK_API_ORIGIN}")
target_link_libraries(quelt-agent-loopback PRIVATE quelt_all)

# ---------------------------------------------------------------- install
include(GNUInstallDirs)
install(TARGETS quelt-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# StartupWMClass is the class the program gives its windows (the program
# name, whatever the executable is called), so docks tie them to the entry.
# One main category, or menus list the entry once under each.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ir.dorvenika.agent.desktop CONTENT "[Desktop Entry]
Type=Application
Version=1.0
Name=Quelt Agent
Comment=Let the assistant work in your folders on this computer
Exec=quelt-agent
Icon=ir.dorvenika.agent
Terminal=false
Categories=Utility;
StartupNotify=true
StartupWMClass=quelt-agent
")
install(FILES ${CMAKE_BINARY_DIR}/ir.dorvenika.agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(spec ${QUELT_ICON_SIZES})
  string(REPLACE ":" ";" parts "${spec}")
  list(GET parts 0 name)
  list(GET parts 1 px)
  install(FILES ${QUELT_ICON_DIR}/${name}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${px}x${px}/apps
          RENAME ir.dorvenika.agent.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/pages/logo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ir.dorvenika.agent.svg)
