# The Java natives (src/control) include the JDK's jni.h. Only the headers
# are used: the library never links the Java virtual machine, which loads it.
find_program(ZEL_JAVAC javac)
find_program(ZEL_JAVA java)
if(NOT ZEL_JAVAC OR NOT ZEL_JAVA)
  message(FATAL_ERROR "javac/java not found: install openjdk-17-jdk-headless (scripts/setup)")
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
