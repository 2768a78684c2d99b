option(TAMBERLOW_BUILD_TESTS "Build the test suites" ON)
option(TAMBERLOW_BUILD_BENCH "Build the benchmarks" ON)
option(TAMBERLOW_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAMBERLOW_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
# A deployment setting: the host of the product's own web service, which serves the update
# manifests and is kept off the system proxy while the application owns it.
set(TAMBERLOW_WEB_SERVICE_HOST "updates.oxbrindle.com" CACHE STRING
  "Host name of the product's own web service")
# Deployment settings of the updater: the manifest's https URL (a placeholder host under .invalid
# until the maker names one, so a default build's check reaches nobody) and the public key that
# update signatures are checked against, as the base64 text of its two-line key file (this one's
# secret key was never kept).
set(TAMBERLOW_UPDATE_ENDPOINT "https://updates.tamberlow.invalid/updates/latest.json" CACHE STRING
  "URL of the update manifest")
set(TAMBERLOW_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0U3M0Q2MjFENDdCRjJEQgpSV1RiOG52VUlkWnpmcFFpTjR0YUV3Ui9oQ3ZNSmtkNHVFOHNiNGUyL0RqYjhyd1FaLytKSi9xMQo="
  CACHE STRING "Public key of the update signatures (base64 of the key file)")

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

if(TAMBERLOW_SANITIZE AND TAMBERLOW_SANITIZE_THREAD)
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: use two build trees")
endif()
if(TAMBERLOW_SANITIZE_THREAD)
  # A test build like the one below; the data race reports are its whole point, so the tree is
  # built apart from the ASan one (the two runtimes cannot share a process).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread -Wl,--compress-debug-sections=zlib)
endif()
if(TAMBERLOW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Sanitizer builds are test builds, and several build trees share one disk: non-PIE executables
  # (no dynamic relocations) with compressed debug sections are about 40% smaller.
  add_link_options(-no-pie -Wl,--compress-debug-sections=zlib)
endif()

# The allocator of the executables that run the engine, outside sanitizer builds (the sanitizers
# bring their own). Over 100,000 recorded exchanges the C library's allocator kept about 200 MiB
# it had freed, jemalloc about 27 MiB (bench/compare S4; docs/ARCHITECTURE.md). Without the
# library the C library's allocator stays.
if(NOT TAMBERLOW_SANITIZE AND NOT TAMBERLOW_SANITIZE_THREAD)
  find_library(TAMBERLOW_JEMALLOC_LIBRARY jemalloc)
endif()
function(tamberlow_use_allocator target)
  if(TAMBERLOW_JEMALLOC_LIBRARY)
    # Linked even though nothing names it: its malloc replaces the C library's.
    target_link_libraries(${target} PRIVATE -Wl,--no-as-needed ${TAMBERLOW_JEMALLOC_LIBRARY}
                                            -Wl,--as-needed)
  endif()
endfunction()
