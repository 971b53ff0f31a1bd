# The 32-bit tree: the same compiler with -m32 and Debian's i386 multiarch
# libraries (dpkg --add-architecture i386; g++-multilib, libxml2-dev:i386,
# libsqlite3-dev:i386, libgtest-dev:i386, libgmock-dev:i386). Programs run
# natively on an x86-64 kernel, so tests run as in the 64-bit tree.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
