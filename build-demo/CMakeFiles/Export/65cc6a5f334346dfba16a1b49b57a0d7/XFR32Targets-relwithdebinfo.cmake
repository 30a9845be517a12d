#----------------------------------------------------------------
# Generated CMake target import file for configuration "RelWithDebInfo".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "XFR32::xfr32" for configuration "RelWithDebInfo"
set_property(TARGET XFR32::xfr32 APPEND PROPERTY IMPORTED_CONFIGURATIONS RELWITHDEBINFO)
set_target_properties(XFR32::xfr32 PROPERTIES
  IMPORTED_LOCATION_RELWITHDEBINFO "${_IMPORT_PREFIX}/lib/libxfr32.so.3.2.0"
  IMPORTED_SONAME_RELWITHDEBINFO "libxfr32.so.3"
  )

list(APPEND _cmake_import_check_targets XFR32::xfr32 )
list(APPEND _cmake_import_check_files_for_XFR32::xfr32 "${_IMPORT_PREFIX}/lib/libxfr32.so.3.2.0" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
