# Cross build for the technician's Windows PC with Debian's MinGW-w64
# (g++-mingw-w64-x86-64): only the field tools, each one static .exe.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WARD_MINGW x86_64-w64-mingw32)
# The posix thread model: std::thread and std::mutex need it in this GCC.
set(CMAKE_C_COMPILER ${WARD_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WARD_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${WARD_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${WARD_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
