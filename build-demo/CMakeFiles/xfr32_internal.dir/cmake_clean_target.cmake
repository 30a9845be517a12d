file(REMOVE_RECURSE
  "libxfr32_internal.a"
)
