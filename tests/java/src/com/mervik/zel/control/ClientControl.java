package com.mervik.zel.control;

/** Connection, profile, logging and key events of the library. */
public class ClientControl {
    public native int connect();
    public native int disconnect();
    public native boolean isAlreadyRunning();

    public native void setProfileName(String name);
    public native int loadProfile();
    public native int saveProfile();
    public native int checkProfileExists();
    public native int setAttribute(String key, String value);
    public native String getAttribute(String key);

    public native void setLogName(String name);
    public native void log(int domain, int level, String text);

    public native String getClientIP();
    public native String getServerIP();
    public native int getConnectionProperties();
    public native void resetMTUAutoFind();
    public native int getKeyboardModState();
    public native int getSystemLocale();

    /** Blocks until the local keyboard hook reports a key. */
    public native InputKeyEvent getKeyEvents();

    /**
     * Blocks until the session changes state: a SessionStateChangeEvent, a
     * SessionErrorEvent for a change into ERROR, or null for a state the
     * enums cannot name.
     */
    public native Object getSessionStateChange();
}
