# Compiler settings and helpers shared by every target of the tree.

add_compile_options(
  -Wall -Wextra -Werror
  -Wno-unused-parameter        # Windows-shaped signatures carry unused arguments
  -Wno-missing-field-initializers
  -fno-strict-aliasing         # byte layouts of device records and Windows blocks
  -Wno-restrict                # g++ 12 reports false overlaps inside std::string at -O2
  $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>  # glibc never unloads a library with unique symbols
)
add_compile_definitions(_FILE_OFFSET_BITS=64)

# The fuzz build: clang instruments every library for libFuzzer and the
# sanitizers; only the fuzz targets link libFuzzer's main. Warnings stay
# visible but do not stop it, since clang's differ from g++'s.
# Shared libraries are linked with every symbol resolved, except in the fuzz
# build, where libFuzzer's coverage hooks come from the program loading them.
set(FV_NO_UNDEFINED -Wl,--no-undefined)
if(FV_FUZZ)
  set(FV_NO_UNDEFINED "")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FV_FUZZ needs clang (CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-error -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fv_fuzzers)
  # One line per target for tools/fuzz.sh: the program and its seed corpus.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
endif()

if(FV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Output layout: programs and shared libraries side by side in one folder,
# as an installed driver package lays them out.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# Assertions stay on in every build: they guard layouts and invariants.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g" CACHE STRING "" FORCE)

find_package(Threads REQUIRED)

# fv_add_gtest(<name> SOURCES <files...> LIBS <libs...> [PROPERTIES <k v...>])
# A GoogleTest executable whose cases CTest runs one process each, so tests
# that touch process-wide state stay independent.
function(fv_add_gtest name)
  if(NOT FV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} fv_testing GTest::gtest_main GTest::gmock Threads::Threads)
  # A test finds the tree's programs beside itself (fvtest::BinDir); where
  # the 32-bit tree's run through an emulator, it is named to every test
  # for the 32-bit children it starts. (Discovery keeps one variable whole:
  # a list of them would be split into properties.)
  set(environment "")
  if(FV_I386_EMULATOR)
    set(environment ENVIRONMENT "FV_I386_EMULATOR=${FV_I386_EMULATOR}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ${environment})
endfunction()

# fv_host_tool(<name> SOURCES <files...> [LIBS <libs...>])
# A program the build runs (kept out of bin/, in host/). The 64-bit tree
# builds it; the 32-bit tree, a cross build, imports the 64-bit tree's
# (FV_HOST_TOOLS), so nothing built for i386 runs during its build.
function(fv_host_tool name)
  cmake_parse_arguments(H "" "" "SOURCES;LIBS" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    add_executable(${name} IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${FV_HOST_TOOLS}/${name})
  else()
    add_executable(${name} ${H_SOURCES})
    target_link_libraries(${name} PRIVATE ${H_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
  endif()
endfunction()

# Resources and version information of deliverables.
include(FvResources)
include(FvVersion)

# fv_add_children([EXCLUDE <folders...>]): adds every subfolder of the
# calling folder that has a CMakeLists.txt, in name order, so a component
# joins the build by its own.
function(fv_add_children)
  cmake_parse_arguments(C "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  if(C_EXCLUDE)
    list(REMOVE_ITEM children ${C_EXCLUDE})
  endif()
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# fv_add_fuzzer(<name> SOURCES <files...> LIBS <libs...>)
# A libFuzzer target of the FV_FUZZ build; its seed corpus is the folder
# corpus/<name> beside the calling CMakeLists.txt.
function(fv_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fv_fuzzers ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\n")
endfunction()
