option(TAMBERLOW_BUILD_TESTS "Build the test suites" ON)
option(TAMBERLOW_BUILD_BENCH "Build the benchmarks" ON)
option(TAMBERLOW_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# A deployment setting: the host of the product's own web service, which serves the update
# manifests and is kept off the system proxy while the application owns it.
set(TAMBERLOW_WEB_SERVICE_HOST "updates.oxbrindle.com" CACHE STRING
  "Host name of the product's own web service")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# The component libraries are thin archives: they name their objects instead of copying them, so
# a build tree holds each object once (about 1.2 GiB less for a sanitizer build).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

set(TAMBERLOW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)

if(TAMBERLOW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Sanitizer builds are test builds, and several build trees share one disk: non-PIE executables
  # (no dynamic relocations) with compressed debug sections are about 40% smaller.
  add_link_options(-no-pie -Wl,--compress-debug-sections=zlib)
endif()
