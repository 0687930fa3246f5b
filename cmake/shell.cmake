# The shell's test program: every shell capability in a real window, for
# the end-to-end tests (tests/e2e/shell) and the round-trip and start-up benchmarks.
if(QUELT_TESTS OR QUELT_BENCH)
  add_executable(shell-test-app ${CMAKE_SOURCE_DIR}/tests/apps/shell_test_app.cpp)
  target_link_libraries(shell-test-app PRIVATE quelt_shell quelt_core quelt_platform)
  # For the tests' common wait limit (support/wait.h, header only here).
  target_include_directories(shell-test-app PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The e2e test program is defined later in the top-level file.
  function(quelt_shell_test_app_dependency)
    if(TARGET e2e_shell_tests)
      add_dependencies(e2e_shell_tests shell-test-app)
    endif()
  endfunction()
  cmake_language(DEFER CALL quelt_shell_test_app_dependency)
endif()
