package zeltest;

import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionErrorEvent.SessionError;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import zelfront.FrontEnd;

/**
 * The small front end's reason for a failed session, from the change to
 * ERROR, the server it was given and whether a TCP connection was tried:
 * the cases a test server cannot show quickly (a host that never answers
 * takes ten seconds an address) beside the others.
 */
public final class FrontEndReasonTest {
    private static void reason(String what, SessionState from, SessionError error, int code, String server,
                               boolean triedTcp, String expected) {
        String got = FrontEnd.failureReason(new SessionErrorEvent(from, SessionState.ERROR, error, code), server,
                                            triedTcp);
        Check.ok(what + ": \"" + got + "\" should start \"" + expected + "\"", got.startsWith(expected));
    }

    public static void main(String[] args) {
        SessionState lookup = SessionState.CONNECT_DNSLOOKUP;
        reason("no answer", lookup, SessionError.NOSERVER, 24, "127.0.0.1", true,
               "127.0.0.1 (127.0.0.1) did not answer on TCP port 7009");
        reason("no answer, first of a list", lookup, SessionError.NOSERVER, 24, "localhost;other;", true,
               "localhost (");
        reason("name not resolved", lookup, SessionError.NOSERVER, 24, "no-such-host.invalid", false,
               "the server name no-such-host.invalid did not resolve");
        reason("resolved here, not tried there", lookup, SessionError.NOSERVER, 24, "127.0.0.1", false,
               "the server name 127.0.0.1 did not resolve");
        for (String search : new String[] {"", "Find automatically", "Find automatically;"}) {
            reason("search \"" + search + "\"", lookup, SessionError.NOSERVER, 24, search, false,
                   "the server search found no server: ");
        }
        // The change alone does not tell a refusal from an unreachable host:
        // the front end asks the log or the host itself (frontend_messages.sh).
        reason("connection failed", SessionState.CONNECTINGTCP, SessionError.FAILEDSESSION, 24, "127.0.0.1", true,
               "the connection to 127.0.0.1 on TCP port 7009 failed (");
        reason("bad signature", SessionState.DISCONNECTED, SessionError.FAILEDSESSION, 15, "127.0.0.1", true,
               "127.0.0.1: the server's signature did not verify");
        reason("ended before granted", SessionState.DISCONNECTED, SessionError.FAILEDSESSION, 26, "127.0.0.1", true,
               "127.0.0.1 ended the session before granting it");
        reason("other error", SessionState.CONNECTED, SessionError.KEEPALIVEFAILED, 26, "127.0.0.1", true,
               "127.0.0.1 on TCP port 7009 failed with KEEPALIVEFAILED");
        Check.done("FrontEndReasonTest");
    }
}
