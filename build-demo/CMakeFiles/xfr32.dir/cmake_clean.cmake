file(REMOVE_RECURSE
  "libxfr32.pdb"
  "libxfr32.so"
  "libxfr32.so.3"
  "libxfr32.so.3.2.0"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/xfr32.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
