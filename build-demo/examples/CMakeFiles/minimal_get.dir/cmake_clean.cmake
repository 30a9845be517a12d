file(REMOVE_RECURSE
  "CMakeFiles/minimal_get.dir/minimal_get.c.o"
  "CMakeFiles/minimal_get.dir/minimal_get.c.o.d"
  "minimal_get"
  "minimal_get.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang C)
  include(CMakeFiles/minimal_get.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
