package zelfront;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The profile's keys, each with the values it takes (docs/profile-keys.md
 * lists the same). The library stores any value it is given, replacing one
 * it does not take by the key's default; the front end only says so.
 */
final class Keys {
    private enum Type { BOOL, INT, TEXT, LIST, SIZES, SERVERS, DECIMAL_TEXT }

    private record Key(Type type, long min, long max) {}

    private static final Map<String, Key> KEYS = new LinkedHashMap<>();

    private static void bool(String k) { KEYS.put(k, new Key(Type.BOOL, 0, 0)); }

    private static void range(String k, long min, long max) { KEYS.put(k, new Key(Type.INT, min, max)); }

    private static void of(String k, Type t) { KEYS.put(k, new Key(t, 0, 0)); }

    static {
        of("DSAKey", Type.TEXT);
        range("DSAIndex", Integer.MIN_VALUE, Integer.MAX_VALUE);
        for (String k : new String[] {"Fullscreen", "AutoSize", "Scale", "Audio", "AudioRecord", "Compression",
                                      "Lossless", "LogInfo", "LogWarning", "LogCritical", "Smartcard", "SaveSecure",
                                      "Clipboard", "Serial", "USB", "WindowMaximized", "KeyboardCaptured",
                                      "MTUAutoDetect"}) {
            bool(k);
        }
        range("MTU", 500, 1500);
        range("BW", 0, 75);
        range("NetworkProtocol", 0, 2);
        range("Logging", 0, 4095);
        range("Screen", 0, Integer.MAX_VALUE);
        range("HostKey", -1, 3);
        of("SessionSize", Type.SIZES);
        of("SmartCardHotDeskReader", Type.TEXT);
        of("SmartCardDisableList", Type.LIST);
        of("USBEnableList", Type.LIST);
        of("USBDisableList", Type.LIST);
        of("KeyboardCountryCode", Type.DECIMAL_TEXT);
        of("Server", Type.SERVERS);
        of("Id", Type.TEXT);
        for (String k : new String[] {"WindowX", "WindowY", "WindowWidth", "WindowHeight"}) {
            range(k, Integer.MIN_VALUE, Integer.MAX_VALUE);
        }
        of("AudioPlaybackDevice", Type.TEXT);
        of("AudioRecordDevice", Type.TEXT);
    }

    /** The smallest and largest side of a session size. */
    static final int SIDE_MIN = 64;
    static final int SIDE_MAX = 5120;

    private Keys() {}

    static boolean known(String key) { return KEYS.containsKey(key); }

    private static Long decimal(String v) {
        if (!v.matches("[+-]?[0-9]{1,19}")) return null;
        try {
            return Long.parseLong(v.startsWith("+") ? v.substring(1) : v);
        } catch (NumberFormatException e) {
            return null;
        }
    }

    /** Why "WxH" (or "Auto size") is not a session size, or null when it is. */
    static String sizeProblem(String item) {
        if (item.equals("Auto size")) return null;
        int x = item.indexOf('x');
        Long w = x > 0 ? decimal(item.substring(0, x)) : null;
        Long h = x > 0 ? decimal(item.substring(x + 1)) : null;
        if (w == null || h == null) return "not a size WIDTHxHEIGHT";
        if (w < SIDE_MIN || w > SIDE_MAX || h < SIDE_MIN || h > SIDE_MAX) {
            return "a side outside " + SIDE_MIN + " to " + SIDE_MAX;
        }
        return null;
    }

    /**
     * Why the value is not one the key takes, or null when it is one (or the
     * key is unknown: the library refuses those itself).
     */
    static String problem(String key, String value) {
        Key k = KEYS.get(key);
        if (k == null) return null;
        switch (k.type) {
            case BOOL:
                return value.equals("true") || value.equals("false") ? null : "takes true or false only";
            case INT: {
                if (key.equals("HostKey") && value.isEmpty()) return null;
                Long n = decimal(value);
                String range = k.min == Integer.MIN_VALUE ? "a whole number"
                    : k.max == Integer.MAX_VALUE ? "a whole number from " + k.min
                    : "a whole number from " + k.min + " to " + k.max;
                if (n == null || n < k.min || n > k.max) return "takes " + range;
                return null;
            }
            case DECIMAL_TEXT:
                return value.isEmpty() || decimal(value) != null ? null : "takes a whole number";
            case SIZES: {
                if (value.isEmpty()) return null;
                String first = value.split(";", -1)[0];
                String why = sizeProblem(first);
                return why == null ? null : "takes WIDTHxHEIGHT (sides " + SIDE_MIN + " to " + SIDE_MAX
                    + ") or \"Auto size\": " + why;
            }
            case SERVERS: {
                String first = value.split(";", -1)[0];
                return first.isEmpty() && !value.isEmpty() ? "its first server is empty" : null;
            }
            default:
                return null;
        }
    }
}
