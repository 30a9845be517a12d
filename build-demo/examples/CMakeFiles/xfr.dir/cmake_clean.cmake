file(REMOVE_RECURSE
  "CMakeFiles/xfr.dir/xfr/main.cpp.o"
  "CMakeFiles/xfr.dir/xfr/main.cpp.o.d"
  "CMakeFiles/xfr.dir/xfr/progress.cpp.o"
  "CMakeFiles/xfr.dir/xfr/progress.cpp.o.d"
  "CMakeFiles/xfr.dir/xfr/terminal.cpp.o"
  "CMakeFiles/xfr.dir/xfr/terminal.cpp.o.d"
  "CMakeFiles/xfr.dir/xfr/transfer.cpp.o"
  "CMakeFiles/xfr.dir/xfr/transfer.cpp.o.d"
  "xfr"
  "xfr.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/xfr.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
