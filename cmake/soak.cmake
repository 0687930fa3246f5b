# The soak of the whole program (scripts/soak): built only by name, never by
# `tests` or `all`, and no test: it runs for twenty minutes.
if(QUELT_TESTS)
  add_executable(quelt-soak EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/soak/soak.cpp)
  target_link_libraries(quelt-soak PRIVATE quelt_all quelt_platform quelt_test_support)
  add_dependencies(quelt-soak quelt-agent-loopback)
endif()
