# The keyboard tables are checked against xkeyboard-config through libxkbcommon.
list(APPEND ZEL_TEST_PKG_MODULES xkbcommon)
# The keyboard grab, lock keys and modifier state go through Xlib with XKB.
list(APPEND ZEL_PKG_MODULES x11)
