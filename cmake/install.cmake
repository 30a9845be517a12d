# `cmake --install`: the shared library, its header, the xfr client with its
# manual page, the documentation (share/doc/XFR32), a CMake package
# (find_package(XFR32) gives the target XFR32::xfr32) and a pkg-config file
# (xfr32.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(XFR32_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/XFR32)

# The header and the calling-convention header that the build writes for
# the platform.
set_target_properties(xfr32 PROPERTIES PUBLIC_HEADER
  "${PROJECT_SOURCE_DIR}/include/xfr32.h;${PROJECT_BINARY_DIR}/include/xfr32_call.h")
install(TARGETS xfr32 EXPORT XFR32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The installed client finds the library beside it, wherever the prefix is.
# The Windows build leaves the terminal client out.
if(TARGET xfr AND NOT WIN32)
  file(RELATIVE_PATH xfr_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(xfr PROPERTIES INSTALL_RPATH "$ORIGIN/${xfr_bin_to_lib}")
  install(TARGETS xfr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(XFR_MAN_PAGE)
    install(FILES ${XFR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
  endif()
endif()

# The reference pages, the client's page and the state diagram.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")

install(EXPORT XFR32Targets NAMESPACE XFR32:: DESTINATION ${XFR32_CMAKE_DIR})
file(WRITE ${PROJECT_BINARY_DIR}/XFR32Config.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
if(@XFR_TLS@)
  find_dependency(OpenSSL 3)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/XFR32Targets.cmake")
check_required_components(XFR32)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/XFR32Config.cmake.in
  ${PROJECT_BINARY_DIR}/XFR32Config.cmake INSTALL_DESTINATION ${XFR32_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/XFR32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/XFR32Config.cmake ${PROJECT_BINARY_DIR}/XFR32ConfigVersion.cmake
  DESTINATION ${XFR32_CMAKE_DIR})

# pkg-config: the paths are relative to the file's own place, so that an
# installed tree can be moved.
file(RELATIVE_PATH xfr_pc_to_prefix
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" xfr_pc_to_prefix "${xfr_pc_to_prefix}")
if(XFR_TLS)
  set(xfr_pc_requires "Requires.private: libssl >= 3 libcrypto >= 3")
else()
  set(xfr_pc_requires "")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/xfr32.pc.in [=[
prefix=${pcfiledir}/@xfr_pc_to_prefix@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: xfr32
Description: FTP client library of up to 32 channels driven step by step
Version: @PROJECT_VERSION@
@xfr_pc_requires@
Libs: -L${libdir} -lxfr32
Cflags: -I${includedir}
]=])
configure_file(${PROJECT_BINARY_DIR}/xfr32.pc.in ${PROJECT_BINARY_DIR}/xfr32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/xfr32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
