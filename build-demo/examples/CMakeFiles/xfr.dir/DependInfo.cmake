
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/examples/xfr/main.cpp" "examples/CMakeFiles/xfr.dir/xfr/main.cpp.o" "gcc" "examples/CMakeFiles/xfr.dir/xfr/main.cpp.o.d"
  "/work/main/examples/xfr/progress.cpp" "examples/CMakeFiles/xfr.dir/xfr/progress.cpp.o" "gcc" "examples/CMakeFiles/xfr.dir/xfr/progress.cpp.o.d"
  "/work/main/examples/xfr/terminal.cpp" "examples/CMakeFiles/xfr.dir/xfr/terminal.cpp.o" "gcc" "examples/CMakeFiles/xfr.dir/xfr/terminal.cpp.o.d"
  "/work/main/examples/xfr/transfer.cpp" "examples/CMakeFiles/xfr.dir/xfr/transfer.cpp.o" "gcc" "examples/CMakeFiles/xfr.dir/xfr/transfer.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build-demo/CMakeFiles/xfr32.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
