# Empty dependencies file for xfr32_objects.
# This may be replaced when dependencies are built.
