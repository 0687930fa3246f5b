# Stand-in programs that the integration tests start in place of real ones.
if(QUELT_TESTS)
  add_executable(fake-browser ${CMAKE_SOURCE_DIR}/tests/apps/fake_browser.cpp)
  target_link_libraries(fake-browser PRIVATE nlohmann_json::nlohmann_json)
  # The test program is defined later in the top-level file.
  function(quelt_fake_browser_dependency)
    if(TARGET integration_browser_core_tests)
      add_dependencies(integration_browser_core_tests fake-browser)
    endif()
  endfunction()
  cmake_language(DEFER CALL quelt_fake_browser_dependency)
endif()
