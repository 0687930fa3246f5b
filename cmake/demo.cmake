# The demo server (development aid): scripts/demo.
if(QUELT_TESTS)
  add_executable(demo-server ${CMAKE_SOURCE_DIR}/tests/demo/demo_server.cpp)
  target_link_libraries(demo-server PRIVATE quelt_test_support quelt_core)
endif()
