# Decoder kits: the VC-1, WMA and AAC kits are layers over libavcodec and
# libavformat, linked by the library for these three decoders only.
list(APPEND ZEL_PKG_MODULES libavcodec libavformat libavutil)
