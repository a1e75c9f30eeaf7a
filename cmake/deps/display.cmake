# The display tests compare raster operations and lines with an X server.
list(APPEND ZEL_TEST_PKG_MODULES x11)
