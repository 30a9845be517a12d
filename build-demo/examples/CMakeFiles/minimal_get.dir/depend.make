# Empty dependencies file for minimal_get.
# This may be replaced when dependencies are built.
