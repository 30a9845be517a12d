# Empty compiler generated dependencies file for xfr32_internal.
# This may be replaced when dependencies are built.
