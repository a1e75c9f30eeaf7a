// The library's one log file, written line by line by every thread and
// filtered by a level mask and a domain mask (both 0, so silent, until
// logging is set up).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Levels.
enum {
  KIV_LOG_INFO = 1,
  KIV_LOG_WARNING = 2,
  KIV_LOG_ERROR = 4,
  KIV_LOG_CRITICAL = 8,
};

// Domains.
enum {
  KIV_LOG_SESSION = 1,
  KIV_LOG_NETWORK = 2,
  KIV_LOG_INPUT = 4,
  KIV_LOG_RENDER = 8,
  KIV_LOG_MULTIMEDIA = 16,
  KIV_LOG_AUDIO = 32,
  KIV_LOG_DISPLAY = 64,
  KIV_LOG_SMARTCARD = 128,
  KIV_LOG_SERIAL = 256,
  KIV_LOG_USB = 512,
  KIV_LOG_KIRU_CHANNEL = 1024,
  KIV_LOG_DEVICE = 2048,
  KIV_LOG_ALL = 4095,
};

// Sets the level mask and the start time, and opens (truncating, "w+") the
// log file: name itself when it is a path, else name in the user directory.
// The previous log file is closed. The domain mask is left as it is.
void kivLoggingInit(int levelMask, const char* name);
void kivLoggingSetLevel(int mask);
int kivLoggingGetLevel(void);
void kivLoggingSetDomains(int mask);

// Writes "<DOMAIN>\t(<thread hex>/<s>.<ms>): <message>" and a newline (unless
// the format ends with one) when the level and domain pass the masks and a
// log file is open; flushed per line.
void kivLog(int domain, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Logs the text of the current errno as a warning.
void kivLogError(int domain);
// 1 -> 8, 2 -> 10, 3 -> 11, else 0.
int kivLoggingTranslateLevel(int n);
// A log handler with the shape of a GLib log function.
void kivLoggingHandler(const char* domainText, int level, const char* message, void* userData);

#ifdef __cplusplus
}
#endif
