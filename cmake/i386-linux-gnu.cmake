# The 32-bit tree: a cross build for i386 Linux with the same compiler in
# -m32 and Debian's i386 multiarch libraries (dpkg --add-architecture i386;
# g++-multilib, libxml2-dev:i386, libsqlite3-dev:i386, libgtest-dev:i386,
# libgmock-dev:i386).
#
# Nothing 32-bit runs while the tree builds: the programs used during the
# build come from the 64-bit tree (FV_HOST_BIN; see fv_host_tool). The
# tests run natively where the kernel executes i386 programs, else through
# qemu-user (cmake/FvI386.cmake decides when the tree is configured).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
