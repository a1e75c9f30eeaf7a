# The Java natives (src/control) include the JDK's jni.h. Only the headers
# are used: the library never links the Java virtual machine, which loads it.
#
# The virtual machine that runs the JVM tests is the one of the library's
# own architecture (Debian's /usr/lib/jvm/java-17-openjdk-<arch>): with
# several installed (multiarch), /usr/bin/java may name any of them. javac
# and jni.h are the native JDK's (the classes and the JNI headers are the
# same for every architecture).
if(NOT ZEL_DEB_ARCH)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ZEL_DEB_ARCH i386)
  else()
    set(ZEL_DEB_ARCH amd64)
  endif()
endif()
find_program(ZEL_JAVAC javac HINTS /usr/lib/jvm/java-17-openjdk-amd64/bin)
if(CMAKE_CROSSCOMPILING)
  # Only the library's own architecture will do.
  find_program(ZEL_JAVA java PATHS /usr/lib/jvm/java-17-openjdk-${ZEL_DEB_ARCH}/bin NO_DEFAULT_PATH)
else()
  find_program(ZEL_JAVA java HINTS /usr/lib/jvm/java-17-openjdk-${ZEL_DEB_ARCH}/bin)
endif()
if(ZEL_JAVA AND CMAKE_CROSSCOMPILING)
  # The foreign virtual machine behind a script with the java command's
  # arguments: through the emulator where one is needed, and interpreting
  # only. Its compilers patch the code they made while it runs, which qemu's
  # user-mode emulation does not always follow (an internal error of the
  # compiled-code relocations, a hang); the tests exercise the natives, not
  # the compilers, and the interpreter is faster there anyway.
  set(_zel_java_wrapper ${CMAKE_BINARY_DIR}/java-${ZEL_DEB_ARCH})
  string(REPLACE ";" " " _zel_emu "${CMAKE_CROSSCOMPILING_EMULATOR}")
  file(CONFIGURE OUTPUT ${_zel_java_wrapper} CONTENT
    "#!/bin/sh\nexec ${_zel_emu} ${ZEL_JAVA} -Xint \"$@\"\n" @ONLY)
  file(CHMOD ${_zel_java_wrapper} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(ZEL_JAVA ${_zel_java_wrapper})
endif()
if(NOT ZEL_JAVAC OR NOT ZEL_JAVA)
  message(FATAL_ERROR "javac/java not found: install openjdk-17-jdk-headless (and openjdk-17-jre-headless:${ZEL_DEB_ARCH} for a foreign architecture; scripts/setup)")
endif()
if(NOT JAVA_HOME)
  # /usr/bin/javac -> <jdk>/bin/javac
  get_filename_component(_zel_javac_real "${ZEL_JAVAC}" REALPATH)
  get_filename_component(_zel_jdk "${_zel_javac_real}" DIRECTORY)
  get_filename_component(JAVA_HOME "${_zel_jdk}" DIRECTORY)
endif()
find_package(JNI)
if(NOT JAVA_INCLUDE_PATH OR NOT JAVA_INCLUDE_PATH2)
  message(FATAL_ERROR "jni.h not found under ${JAVA_HOME}: install openjdk-17-jdk-headless (scripts/setup)")
endif()
include_directories(SYSTEM ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
