# Empty dependencies file for xfr32.
# This may be replaced when dependencies are built.
