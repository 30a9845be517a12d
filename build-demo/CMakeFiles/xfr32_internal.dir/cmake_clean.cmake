file(REMOVE_RECURSE
  "libxfr32_internal.a"
  "libxfr32_internal.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/xfr32_internal.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
