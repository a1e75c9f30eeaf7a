# Audio: playback and recording through PulseAudio's client library.
list(APPEND ZEL_PKG_MODULES libpulse)
# The resampling benchmark's oracle (benchmarks only).
list(APPEND ZEL_TEST_PKG_MODULES samplerate)
