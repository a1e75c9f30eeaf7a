# The keyboard tables are checked against xkeyboard-config through libxkbcommon.
list(APPEND ZEL_TEST_PKG_MODULES xkbcommon)
