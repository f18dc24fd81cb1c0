# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers. The posix thread model is
# what gives std::thread and std::mutex. How the runtime libraries are linked is set per program
# (see vantrel_windows_runtime in CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Qt for Windows, built from Debian's source by tools/qt-windows.sh into a cache folder; with it,
# the desktop app is part of the build. Its host tools (moc, rcc, uic) are Debian's Linux ones.
if(NOT VANTREL_QT_WINDOWS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/qt-windows.sh --path
                  OUTPUT_VARIABLE VANTREL_QT_WINDOWS OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(VANTREL_QT_WINDOWS AND EXISTS ${VANTREL_QT_WINDOWS}/.complete)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTREL_QT_WINDOWS})
  list(APPEND CMAKE_PREFIX_PATH ${VANTREL_QT_WINDOWS})
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()

# OpenSSL for Windows, a static build of Debian's source by tools/openssl-windows.sh into a cache
# folder; find_package(OpenSSL) takes it from there (and only from there: no system copy).
if(NOT VANTREL_OPENSSL_WINDOWS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/openssl-windows.sh --path
                  OUTPUT_VARIABLE VANTREL_OPENSSL_WINDOWS OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(VANTREL_OPENSSL_WINDOWS AND EXISTS ${VANTREL_OPENSSL_WINDOWS}/.complete)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VANTREL_OPENSSL_WINDOWS})
  set(OPENSSL_ROOT_DIR ${VANTREL_OPENSSL_WINDOWS})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
