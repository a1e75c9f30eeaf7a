package zeltest;

import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionErrorEvent.SessionError;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.util.List;
import zelfront.SessionAccount;
import zelfront.SessionAccount.ChannelEnd;

/**
 * The small front end's reason for a failed session, from the change to
 * ERROR, the server it was given and whether a TCP connection was tried:
 * the cases a test server cannot show quickly (a host that never answers
 * takes ten seconds an address) beside the others; and the channels that
 * ended without a grant as the library's log tells them, with addresses a
 * test server does not send.
 */
public final class FrontEndReasonTest {
    private static void reason(String what, SessionState from, SessionError error, int code, String server,
                               boolean triedTcp, String expected) {
        String got = SessionAccount.failureReason(new SessionErrorEvent(from, SessionState.ERROR, error, code), server,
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
        // The n-th line is the n-th channel's, whatever else the log holds;
        // an authipa is quoted as the library wrote it, brackets and quotes
        // in it too.
        String pre = "SESSION\t(7f00/0.003): server ";
        String post = "); next connection ";
        List<String> log = List.of(
            pre + "127.0.0.1 (addr=127.0.0.1, port=7009): session channel ended before a session was granted"
                + " (redirected to 10.0.0.5" + post + "at once",
            "SESSION\t(7f00/0.004): Adding server 10.0.0.9",
            pre + "10.0.0.5 (addr=10.0.0.5, port=7009): session channel ended before a session was granted"
                + " (redirected to an address the client cannot use (authipa=\"1)\"(x\")" + post + "in 6 s (the redirect"
                + " left no server to connect to: the search starts again after the error state's wait)",
            pre + "gw (addr=::1, port=7009): session channel ended before a session was granted (error PROTOCOLERROR"
                + post + "in 6 s");
        SessionState redirecting = SessionState.REDIRECTING;
        Check.eq("1st end", new ChannelEnd("127.0.0.1", "127.0.0.1", "redirected to 10.0.0.5", "10.0.0.5", null, true, 0),
                 SessionAccount.channelEnd(log, 1, 1, redirecting, 0, "x"));
        Check.eq("2nd end", new ChannelEnd("10.0.0.5", "10.0.0.5",
                 "redirected to an address the client cannot use (authipa=\"1)\"(x\")", null, "1)\"(x", true, 6),
                 SessionAccount.channelEnd(log, 2, 2, redirecting, 0, "x"));
        Check.eq("3rd end", new ChannelEnd("gw", "::1", "error PROTOCOLERROR", null, null, false, 6),
                 SessionAccount.channelEnd(log, 3, 3, SessionState.ERROR, 0, "x"));
        // Beyond the log's lines (or without a log): the front end's own
        // copy of the pauses, the error state's wait first after an error.
        Check.eq("4th end, not logged", new ChannelEnd("x", null, null, null, null, true, 4),
                 SessionAccount.channelEnd(log, 4, 4, redirecting, 0, "x"));
        Check.eq("1st end, an error, not logged", 6,
                 SessionAccount.channelEnd(List.of(), 1, 1, SessionState.ERROR, 0, "x").pause());
        Check.eq("1st end, a bad signature, not logged", 36,
                 SessionAccount.channelEnd(List.of(), 1, 1, SessionState.ERROR, 30, "x").pause());
        Check.done("FrontEndReasonTest");
    }
}
