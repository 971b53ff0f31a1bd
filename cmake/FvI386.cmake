# How the 32-bit tree's programs run on this machine.
#
# A tiny -m32 program is built and run. Where it runs, the tests run
# natively and FV_I386_EMULATOR stays empty. Where the kernel executes no
# i386 program, qemu-user's qemu-i386 runs them: it becomes the targets'
# CROSSCOMPILING_EMULATOR (CTest and test discovery run every test through
# it), and FV_I386_EMULATOR, in every test's environment, makes each 32-bit
# child the tests or the programs start go through it as well
# (platform/launch.h).
set(_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/fv-i386-probe)
file(MAKE_DIRECTORY ${_probe_dir})
file(WRITE ${_probe_dir}/probe.c "int main(void) { return sizeof(void*) == 4 ? 0 : 1; }\n")
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${_probe_dir}/probe.c -o ${_probe_dir}/probe
                RESULT_VARIABLE _built OUTPUT_QUIET ERROR_QUIET)
if(NOT _built EQUAL 0)
  message(FATAL_ERROR "the compiler cannot build 32-bit programs (g++-multilib)")
endif()
execute_process(COMMAND ${_probe_dir}/probe RESULT_VARIABLE _ran OUTPUT_QUIET ERROR_QUIET)
if(_ran EQUAL 0)
  set(FV_I386_EMULATOR "")
  message(STATUS "32-bit programs run natively")
else()
  find_program(FV_QEMU_I386 qemu-i386)
  if(NOT FV_QEMU_I386)
    message(FATAL_ERROR "this kernel runs no 32-bit program, and qemu-i386 (Debian's qemu-user) is not installed")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FV_QEMU_I386} -L /)
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${_probe_dir}/probe RESULT_VARIABLE _ran
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT _ran EQUAL 0)
    message(FATAL_ERROR "this kernel runs no 32-bit program, and ${FV_QEMU_I386} does not run one either")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " FV_I386_EMULATOR)
  message(STATUS "32-bit programs run through ${FV_I386_EMULATOR}")
  if(FV_SANITIZE)
    # LeakSanitizer stops the threads with ptrace, which qemu-user does not
    # emulate: at exit it would hang, test discovery during the build
    # included. The sanitizer tree's programs run without it there (their
    # children inherit the options).
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:intercept_tls_get_addr=0 ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
endif()
