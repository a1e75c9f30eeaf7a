# Secure settings: the GNOME keyring through libsecret.
list(APPEND ZEL_PKG_MODULES libsecret-1)
