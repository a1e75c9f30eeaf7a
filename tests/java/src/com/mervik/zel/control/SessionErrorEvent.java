package com.mervik.zel.control;

/** A change into the ERROR state, with its error. */
public class SessionErrorEvent extends SessionStateChangeEvent {
    /** The session errors, in the library's order (0 to 7). */
    public enum SessionError {
        NOERROR,
        NOSERVER,
        FAILEDSESSION,
        FAILEDPROCESSREQUEST,
        KEEPALIVEFAILED,
        REDIRECTFAILED,
        PROTOCOLERROR,
        UNKNOWNREQUEST
    }

    public final SessionError error;

    public SessionErrorEvent(SessionStateChangeEvent.SessionState oldState,
                             SessionStateChangeEvent.SessionState newState,
                             SessionError error, int code) {
        super(oldState, newState, code);
        this.error = error;
    }

    @Override
    public String toString() {
        return "SessionErrorEvent[" + oldState + " -> " + newState + " error=" + error
            + " code=" + code + "]";
    }
}
