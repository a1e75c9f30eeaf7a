package com.mervik.zel.control;

/** A change of the session's state. */
public class SessionStateChangeEvent {
    /** The session states, in the library's order (0 to 14). */
    public enum SessionState {
        UNINITIALIZED,
        CONNECT_CONFIG,
        CONNECT_DHCP,
        CONNECT_PARMS,
        CONNECT_VENDOR,
        CONNECT_VENDOROPTIONS,
        CONNECT_DEFAULTSERVER,
        CONNECT_DNSLOOKUP,
        CONNECT_BROADCAST,
        SERVERQBROADCAST,
        CONNECTINGTCP,
        DISCONNECTED,
        CONNECTED,
        REDIRECTING,
        ERROR
    }

    public final SessionState oldState;
    public final SessionState newState;
    public final int code;

    public SessionStateChangeEvent(SessionState oldState, SessionState newState, int code) {
        this.oldState = oldState;
        this.newState = newState;
        this.code = code;
    }

    @Override
    public String toString() {
        return "SessionStateChangeEvent[" + oldState + " -> " + newState + " code=" + code + "]";
    }
}
