# One static library per subsystem folder, sources found by glob, so a new file in a
# folder needs no edit here. Test executables follow the same pattern.

function(st_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt-header-only ${ARG_DEPS})
endfunction()

# One test executable from every *.cpp of the calling folder.
function(st_add_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE st_test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_DEPS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "SANDBOX_TOOLS_BIN=$<TARGET_FILE:sandbox-tools>")
  target_compile_definitions(${name} PRIVATE
    SANDBOX_TOOLS_RELEASE_BIN="${PROJECT_SOURCE_DIR}/build/release/sandbox-tools")
  # Black-box tests run the built executable, so it must be up to date before they run.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/integration/")
    add_dependencies(${name} sandbox-tools)
  endif()
endfunction()
