# The 32-bit x86 build: Debian's i686-linux-gnu cross compiler with the
# libraries of the i386 architecture installed beside the native ones
# (multiarch: dpkg --add-architecture i386; the :i386 packages are listed in
# scripts/packages.d/i386.txt). scripts/setup installs both.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
#
# Programs of the build (tests, the 32-bit Java virtual machine) run directly
# where the kernel runs 32-bit programs, and through qemu-i386 where it does
# not (CMAKE_CROSSCOMPILING_EMULATOR; ctest and test discovery use it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# The processor: i686 with SSE2 (every x86 processor of the last twenty
# years). The library's x86 kernels use SSE2 on both architectures, and with
# SSE arithmetic instead of the x87 unit floating-point results are the same
# to the bit as on x86_64 (the x87 unit rounds through 80 bits).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Debian's name of the architecture: cmake/deps files use it for paths
# (/usr/lib/jvm/java-17-openjdk-i386, /usr/lib/i386-linux-gnu).
set(ZEL_DEB_ARCH i386)

# The host's own tools (javac, python3, pkg-config) are found as usual; the
# libraries and their pkg-config files only from the i386 tree, plus the
# build's own pkg-config files for what Debian cannot install twice.
set(ENV{PKG_CONFIG_LIBDIR}
  "${CMAKE_CURRENT_LIST_DIR}/i386/pkgconfig:/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test time limits (cmake/ZelTesting.cmake) are three times as long: the
# emulator is slower than the processor.
set(ZEL_TEST_TIMEOUT_SCALE 3)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # The i386 dynamic loader is itself a 32-bit program: when it runs, so do
  # the build's programs.
  execute_process(COMMAND /lib/ld-linux.so.2 --version
    RESULT_VARIABLE _zel_native OUTPUT_QUIET ERROR_QUIET)
  if(NOT _zel_native EQUAL 0)
    find_program(ZEL_QEMU_I386 NAMES qemu-i386-static qemu-i386)
    if(ZEL_QEMU_I386)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_I386})
    endif()
  endif()
endif()
