# The Windows build of the library: XFR32.DLL exporting the 40 functions
# under their plain names (platform/win32/xfr32.def), its import library
# XFR32.lib and the headers, all in ${PROJECT_BINARY_DIR}/XFR32. The DLL
# needs nothing but system DLLs: the GCC and C++ run-times are linked in.
set(XFR_WINDOWS_OUTPUT ${PROJECT_BINARY_DIR}/XFR32)

set_target_properties(xfr32 PROPERTIES
  OUTPUT_NAME XFR32 PREFIX "" SUFFIX ".DLL"
  IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
  RUNTIME_OUTPUT_DIRECTORY ${XFR_WINDOWS_OUTPUT}
  ARCHIVE_OUTPUT_DIRECTORY ${XFR_WINDOWS_OUTPUT}
  VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/platform/win32/xfr32.def)
target_link_options(xfr32 PRIVATE
  ${PROJECT_SOURCE_DIR}/platform/win32/xfr32.def
  -Wl,--kill-at -Wl,--no-undefined -static -static-libgcc -static-libstdc++)

# The linker's own import library would name the functions without their
# @bytes, which callers compiled with the __stdcall header do not look for:
# dlltool writes it again from the .def, decorated names importing the plain
# ones.
if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES dlltool REQUIRED)
endif()
add_custom_command(TARGET xfr32 POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} --kill-at --dllname XFR32.DLL
    --input-def ${PROJECT_SOURCE_DIR}/platform/win32/xfr32.def
    --output-lib $<TARGET_LINKER_FILE:xfr32>
  VERBATIM)

# Windows Sockets and MessageBoxA, for the DLL and for everything that links
# the objects directly (the tests).
target_link_libraries(xfr32_objects PUBLIC ws2_32 user32)
target_link_libraries(xfr32 PRIVATE ws2_32 user32)

# Programs built after this point (examples, tests) carry their run-times too,
# so that they start under Wine or on a bare Windows without extra DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

# The headers beside the DLL: xfr32.h and the calling convention it includes.
configure_file(${PROJECT_SOURCE_DIR}/include/xfr32.h ${XFR_WINDOWS_OUTPUT}/xfr32.h COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/platform/win32/xfr32_call.h.in ${XFR_WINDOWS_OUTPUT}/xfr32_call.h
  @ONLY)

# The terminal client in client/ drives a POSIX terminal, named pipes
# and poll; client/CMakeLists.txt defines it for other systems only.
# minimal_get builds, and shows that a C program links through the import
# library.
