# Smart cards: PC/SC through pcsc-lite's client library.
list(APPEND ZEL_PKG_MODULES libpcsclite)
