# Shared compile settings and small helpers for every target of the tree.

set(VOD_WARNINGS -Wall -Wextra -Wpedantic -Werror)
set(VOD_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)

add_library(vod_options INTERFACE)
target_compile_options(vod_options INTERFACE ${VOD_WARNINGS})
target_include_directories(vod_options INTERFACE ${PROJECT_SOURCE_DIR})
if(VOD_SANITIZE)
  target_compile_options(vod_options INTERFACE ${VOD_SANITIZER_FLAGS})
  target_link_options(vod_options INTERFACE ${VOD_SANITIZER_FLAGS})
endif()

# Fuzz builds instrument the whole engine for coverage, not just the targets.
if(VOD_FUZZ)
  target_compile_options(vod_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(vod_options INTERFACE -fsanitize=address,undefined)
endif()

# vod_library(name SOURCES ... [DEPS ...] [LIBS ...])
# One static library per engine folder. DEPS are the folder's arrows in
# layers.txt (the libraries of the folders it may use); LIBS are outside
# libraries. Every part is also collected into the engine as a whole.
set_property(GLOBAL PROPERTY VOD_ENGINE_PARTS "")

function(vod_library name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_link_libraries(${name} PUBLIC vod_options ${P_DEPS} ${P_LIBS})
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  set_property(GLOBAL APPEND PROPERTY VOD_ENGINE_PARTS ${name})
endfunction()

# vod_add_test(name SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest executable registered with CTest; links the whole engine archive.
function(vod_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vod_options vod_testsupport ${T_LIBS}
                        GTest::gtest GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
