# Empty dependencies file for xfr.
# This may be replaced when dependencies are built.
