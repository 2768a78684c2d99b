# tamberlow_component(<name> [USES_ASIO] [OWN_TEST_MAIN] [SOURCE_DIRS <folders>...]
#                     [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the static library of src/<name>: sources are the *.cpp files of the folder and of
# each SOURCE_DIRS subfolder, the public headers live in include/tamberlow/<name>/. A component
# with SOURCE_DIRS includes its private headers by their path from src/<name> ("http/x.hpp"),
# in its library and its tests alike. Tests in tests/*_test.cpp build
# into <name>_tests, whose cases ctest discovers one by one. USES_ASIO reuses the precompiled
# Asio/Beast/SSL header of asio_impl for the library and its tests. OWN_TEST_MAIN: the tests bring
# their own main() instead of gtest_main.
function(tamberlow_component name)
  cmake_parse_arguments(ARG "USES_ASIO;OWN_TEST_MAIN" "" "SOURCE_DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "${name}: source folder ${dir} does not exist")
    endif()
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${TAMBERLOW_WARNINGS})
    if(ARG_SOURCE_DIRS)
      target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    if(ARG_USES_ASIO)
      target_link_libraries(${name} PUBLIC asio_impl)
      target_precompile_headers(${name} REUSE_FROM asio_impl)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(TAMBERLOW_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      if(ARG_OWN_TEST_MAIN)
        target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest)
      else()
        target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      endif()
      target_compile_options(${name}_tests PRIVATE ${TAMBERLOW_WARNINGS})
      if(ARG_SOURCE_DIRS)
        target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
      endif()
      if(ARG_USES_ASIO)
        target_precompile_headers(${name}_tests REUSE_FROM asio_impl)
      endif()
      target_compile_definitions(${name}_tests PRIVATE
        TAMBERLOW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      include(GoogleTest)
      # NO_PRETTY_VALUES: CMake would otherwise put a parameter's printed value into the test's
      # name, and a value gtest cannot print shows as its bytes, heap addresses included, so the
      # name would change from run to run.
      gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "TAMBERLOW_TEST=1")
    endif()
  endif()
endfunction()
