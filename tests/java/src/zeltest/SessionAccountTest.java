package zeltest;

import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionErrorEvent.SessionError;
import com.mervik.zel.control.SessionStateChangeEvent;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import zelfront.SessionAccount;
import zelfront.SessionAccount.Cause;
import zelfront.SessionAccount.Kind;

/**
 * The front end's account of a session, fed what the library reports, in
 * the order and at the times (in milliseconds) it reports it: the lines the
 * front end prints, its reason and its status, each case with the
 * library's log and without it.
 *
 * A step is "T FROM>TO" (a change of state), "T FROM>ERROR:NAME[:STATUS]" (an
 * error, status 24 unless given), "T log TEXT" (a line the library writes to its log, before
 * the change it goes with) or "T timeout" (the front end's time-out). The
 * lines a case wants leave out the "session: " line each change gives; a
 * granted session adds "(connected)", and every case ends with its status.
 */
public final class SessionAccountTest {
    static final String SCHEDULE = "opening a channel at once after the first channel in a row that ends without a"
        + " grant, then 1, 2, 4 and then 6 s after each further one, until disconnect()";

    /** The library's log line for a channel to server that ended before the grant. */
    static String ended(String server, String why, String next) {
        return ended(server, server, why, next);
    }

    /** The same, for a channel to server's address addr. */
    static String ended(String server, String addr, String why, String next) {
        return "SESSION\t(7f00/0.012): server " + server + " (addr=" + addr + ", port=7009): session channel ended"
            + " before a session was granted (" + why + "); next connection " + next;
    }

    /** A search that finds its server by the name hovarn-servers and opens a channel at ms. */
    static List<String> search(int ms) {
        return List.of(ms + " UNINITIALIZED>CONNECT_CONFIG", ms + " CONNECT_CONFIG>CONNECT_DHCP",
                       ms + " CONNECT_DHCP>CONNECT_PARMS", ms + " CONNECT_PARMS>CONNECT_VENDOROPTIONS",
                       ms + " CONNECT_VENDOROPTIONS>CONNECT_DNSLOOKUP", ms + " CONNECT_DNSLOOKUP>CONNECTINGTCP",
                       ms + " CONNECTINGTCP>DISCONNECTED");
    }

    /** The front end's line for a redirect it follows. */
    static String redirected(String from, String to, String next) {
        return "redirect: " + from + " sent the client to " + to + " without granting a session; the library opens the"
            + " next channel " + next;
    }

    /** A new channel at ms: the search, the server's name, the connection, the sessionReq. */
    static List<String> open(int ms) {
        return List.of(ms + " UNINITIALIZED>CONNECT_CONFIG", ms + " CONNECT_CONFIG>CONNECT_DNSLOOKUP",
                       ms + " CONNECT_DNSLOOKUP>CONNECTINGTCP", ms + " CONNECTINGTCP>DISCONNECTED");
    }

    /** The channel open at ms is redirected to a server of the group, and the library connects there. */
    static List<String> redirect(int ms, String from, String to, String next) {
        return List.of(ms + " log " + ended(from, "redirected to " + to, next), ms + " DISCONNECTED>REDIRECTING",
                       ms + " REDIRECTING>CONNECT_DNSLOOKUP");
    }

    static List<String> connect(int ms) {
        return List.of(ms + " CONNECT_DNSLOOKUP>CONNECTINGTCP", ms + " CONNECTINGTCP>DISCONNECTED");
    }

    @SafeVarargs
    static List<String> steps(List<String>... parts) {
        List<String> all = new ArrayList<>();
        for (List<String> p : parts) all.addAll(p);
        return all;
    }

    static List<String> lines(String... l) {
        return Arrays.asList(l);
    }

    /** withoutLog null: the same lines as with it. */
    record Case(String name, String server, long timeout, List<String> steps, List<String> withLog,
                List<String> withoutLog) {}

    /**
     * What the front end's own connection finds: nothing listens on any
     * host; a text that is no host name (the server a redirect named) it
     * cannot look up.
     */
    static Cause probe(String host) {
        if (host.contains(" ")) return null;
        return new Cause(Kind.REFUSED, host, host, "the front end's own connection to " + host + " port 7009:"
            + " ConnectException \"Connection refused\"");
    }

    /** What the front end prints when fed the case's steps. */
    static List<String> printed(Case c, boolean withLog, List<String> probed) {
        List<String> log = new ArrayList<>();
        SessionAccount account = new SessionAccount(c.server(), c.timeout(),
            () -> withLog ? List.copyOf(log) : List.of(), host -> {
                probed.add(host);
                return probe(host);
            });
        List<String> out = new ArrayList<>();
        for (String step : c.steps()) {
            if (account.ended()) {
                out.add("(ended before: " + step + ")");
                break;
            }
            String[] f = step.split(" ", 3);
            long nanos = 5_000_000_000L + Long.parseLong(f[0]) * 1_000_000L;
            if (f[1].equals("log")) {
                log.add(f[2]);
                continue;
            }
            List<String> got;
            if (f[1].equals("timeout")) {
                got = account.timedOut(nanos);
            } else {
                String[] states = f[1].split(">");
                SessionState from = SessionState.valueOf(states[0]);
                String[] error = states[1].split(":");  // ERROR:NAME[:STATUS]
                Object change = error.length > 1
                    ? new SessionErrorEvent(from, SessionState.ERROR, SessionError.valueOf(error[1]),
                                            error.length > 2 ? Integer.parseInt(error[2]) : 24)
                    : new SessionStateChangeEvent(from, SessionState.valueOf(states[1]), 24);
                got = account.take(change, nanos);
                Check.eq(c.name() + ": the first line", "session: " + change, got.get(0));
            }
            for (String line : got) {
                if (!line.startsWith("session: ")) out.add(line);
            }
            if (account.grantedNow()) out.add("(connected)");
        }
        out.add("status " + account.status() + (account.ended() ? "" : ", still going"));
        return out;
    }

    /**
     * A redirect followed, and a second one sent after the client at once:
     * the library waits 1 s before its next channel, and the time-out (of
     * seconds) comes at ms, during that wait.
     */
    static Case waitingAtTimeOut(String name, long seconds, int ms) {
        String waiting = "reason: the library was waiting 1 s before its next channel when the time-out of " + seconds
            + " s (--timeout) ran out: the last channel, to ";
        String inARow = ", the 2nd in a row to end so; left alone, it would go on, " + SCHEDULE;
        return new Case(name, "127.0.0.1", seconds,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  redirect(505, "127.0.0.2", "127.0.0.1", "in 1 s"), lines(ms + " timeout")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"), TIMED_OUT,
                  waiting + "127.0.0.2, ended without a grant (redirected to 127.0.0.1)" + inARow, "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"), TIMED_OUT,
                  waiting + "the server the redirect named, ended without a grant (redirected)" + inARow, "status 1"));
    }

    static final String TIMED_OUT = "timed out waiting for the session to end";
    static final String CONNECT_RETRY = "; left alone, the library would search again about 6 s after each failed"
        + " connection, until disconnect()";
    static final String CLOSED = "127.0.0.1 closed the session channel before granting a session";

    static final Case[] CASES = {
        new Case("closed before the grant", "127.0.0.1", 30, steps(open(0),
            lines("3 log " + ended("127.0.0.1", "closed by the server", "at once"), "3 DISCONNECTED>UNINITIALIZED")),
            lines("reason: " + CLOSED + "; left alone, the library would open the next channel at once and go on, "
                  + SCHEDULE, "status 1"), null),
        new Case("a redirect followed, the session granted there and ended", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  lines("20 DISCONNECTED>CONNECTED", "1020 CONNECTED>DISCONNECTED")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"), "(connected)", "status 0"),
            lines(redirected("127.0.0.1", "another server", "at once"), "(connected)", "status 0")),
        new Case("a chain of two redirects, the second after a pause", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  redirect(9, "127.0.0.2", "127.0.0.3", "in 1 s"), connect(1009), lines("1030 DISCONNECTED>CONNECTED")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"),
                  redirected("127.0.0.2", "127.0.0.3", "in 1 s"), "(connected)", "status 0, still going"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  redirected("the server the redirect named", "another server", "in 1 s"), "(connected)",
                  "status 0, still going")),
        new Case("two servers redirecting to each other", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  redirect(8, "127.0.0.2", "127.0.0.1", "in 1 s"), connect(1008),
                  redirect(1012, "127.0.0.1", "127.0.0.2", "in 2 s"), connect(3012)),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"),
                  redirected("127.0.0.2", "127.0.0.1", "in 1 s"),
                  "reason: 3 redirects in a row without a session granted, the first from 127.0.0.1 (to 127.0.0.2,"
                  + " then 127.0.0.1, then 127.0.0.2); left alone, the library would open the next channel in 2 s and"
                  + " go on, " + SCHEDULE, "(ended before: 1012 REDIRECTING>CONNECT_DNSLOOKUP)", "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  redirected("the server the redirect named", "another server", "in 1 s"),
                  "reason: 3 redirects in a row without a session granted, the first from 127.0.0.1; left alone, the"
                  + " library would open the next channel in 2 s and go on, " + SCHEDULE,
                  "(ended before: 1012 REDIRECTING>CONNECT_DNSLOOKUP)", "status 1")),
        new Case("a redirect, then the server there closes the channel", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  lines("8 log " + ended("127.0.0.2", "closed by the server", "in 1 s"),
                        "8 DISCONNECTED>UNINITIALIZED")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"),
                  "reason: 127.0.0.2 closed the session channel before granting a session; left alone, the library"
                  + " would open the next channel in 1 s and go on, " + SCHEDULE, "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  "reason: the server the redirect named closed the session channel before granting a session; left"
                  + " alone, the library would open the next channel in 1 s and go on, " + SCHEDULE, "status 1")),
        new Case("a redirect back to the server itself", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.1", "at once"), connect(5),
                  redirect(8, "127.0.0.1", "127.0.0.1", "in 1 s"), connect(1008),
                  redirect(1012, "127.0.0.1", "127.0.0.1", "in 2 s")),
            lines("reason: 127.0.0.1 redirected the client to itself (127.0.0.1) without granting a session; left"
                  + " alone, the library would open the next channel at once and go on, " + SCHEDULE,
                  "(ended before: 4 REDIRECTING>CONNECT_DNSLOOKUP)", "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  redirected("the server the redirect named", "another server", "in 1 s"),
                  "reason: 3 redirects in a row without a session granted, the first from 127.0.0.1; left alone, the"
                  + " library would open the next channel in 2 s and go on, " + SCHEDULE,
                  "(ended before: 1012 REDIRECTING>CONNECT_DNSLOOKUP)", "status 1")),
        new Case("a redirect with an address the client cannot use", "127.0.0.1", 30,
            steps(open(0), lines("4 log " + ended("127.0.0.1",
                      "redirected to an address the client cannot use (authipa=\"z?z\")", "in 6 s (the redirect left no"
                      + " server to connect to: the search starts again after the error state's wait)"),
                  "4 DISCONNECTED>REDIRECTING", "4 REDIRECTING>CONNECT_DNSLOOKUP",
                  "4 CONNECT_DNSLOOKUP>ERROR:NOSERVER")),
            lines("reason: 127.0.0.1 sent a redirect with an address the client cannot use (authipa=\"z?z\") without"
                  + " granting a session; left alone, the library would find no server to connect to, search again in"
                  + " 6 s (after its error state's wait) and go on, " + SCHEDULE,
                  "(ended before: 4 REDIRECTING>CONNECT_DNSLOOKUP)", "status 1"),
            lines("session failed: NOSERVER (status 24)",
                  "reason: 127.0.0.1 sent a redirect with an address the client cannot use (the library's log at"
                  + " LogInfo quotes it) without granting a session; left alone, the library would find no server to"
                  + " connect to, search again in 6 s (after its error state's wait) and go on, " + SCHEDULE,
                  "status 1")),
        new Case("a redirect to a server that never answers", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.3", "at once"),
                  lines("5 CONNECT_DNSLOOKUP>CONNECTINGTCP", "10050 log SESSION\t(7f00/10.050): server 127.0.0.3"
                        + " (addr=127.0.0.3, port=7009): no answer on TCP within 10 seconds",
                        "10050 CONNECTINGTCP>CONNECT_DNSLOOKUP",
                        "10050 log SESSION\t(7f00/10.050): no server left to try: every server named failed",
                        "10050 CONNECT_DNSLOOKUP>ERROR:NOSERVER")),
            lines(redirected("127.0.0.1", "127.0.0.3", "at once"), "session failed: NOSERVER (status 24)",
                  "reason: 127.0.0.1 sent the client to 127.0.0.3 without granting a session, and 127.0.0.3 did not"
                  + " answer on TCP port 7009 within about 10 s; left alone, the library would search again in 6 s"
                  + " (after its error state's wait) and go on, " + SCHEDULE, "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"), "session failed: NOSERVER (status 24)",
                  "reason: 127.0.0.1 sent the client to another server without granting a session, and that server did"
                  + " not answer on TCP port 7009 within about 10 s; left alone, the library would search again in 6 s"
                  + " (after its error state's wait) and go on, " + SCHEDULE, "status 1")),
        new Case("the second redirect of a chain to a server that never answers", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  redirect(9, "127.0.0.2", "127.0.0.3", "in 1 s"),
                  lines("1009 CONNECT_DNSLOOKUP>CONNECTINGTCP", "11050 CONNECTINGTCP>CONNECT_DNSLOOKUP",
                        "11050 CONNECT_DNSLOOKUP>ERROR:NOSERVER")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"),
                  redirected("127.0.0.2", "127.0.0.3", "in 1 s"), "session failed: NOSERVER (status 24)",
                  "reason: 127.0.0.2 sent the client to 127.0.0.3 without granting a session, and 127.0.0.3 did not"
                  + " answer on TCP port 7009 within about 10 s; left alone, the library would search again in 6 s"
                  + " (after its error state's wait) and go on, " + SCHEDULE, "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  redirected("the server the redirect named", "another server", "in 1 s"),
                  "session failed: NOSERVER (status 24)",
                  "reason: the server the redirect named sent the client to another server without granting a session,"
                  + " and that server did not answer on TCP port 7009 within about 10 s; left alone, the library would"
                  + " search again in 6 s (after its error state's wait) and go on, " + SCHEDULE, "status 1")),
        waitingAtTimeOut("a time-out during the pause after the second redirect", 1, 1004),
        waitingAtTimeOut("a time-out a moment before the pause ends", 2, 1504),
        new Case("a time-out just as the pause ends", "127.0.0.1", 2,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  redirect(505, "127.0.0.2", "127.0.0.1", "in 1 s"), lines("1505 timeout")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"), TIMED_OUT,
                  "reason: no server answered within 2 s (the session thread was at CONNECT_DNSLOOKUP)", "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"), TIMED_OUT,
                  "reason: no server answered within 2 s (the session thread was at CONNECT_DNSLOOKUP)", "status 1")),
        new Case("a time-out on a new channel taken late, within the pause as the front end counts it", "127.0.0.1",
            2, steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                     redirect(505, "127.0.0.2", "127.0.0.1", "in 1 s"), connect(1400), lines("1450 timeout")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"),
                  redirected("127.0.0.2", "127.0.0.1", "in 1 s"), TIMED_OUT,
                  "reason: 127.0.0.1 took the connection on TCP port 7009 but granted no session within 2 s",
                  "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  redirected("the server the redirect named", "another server", "in 1 s"), TIMED_OUT,
                  "reason: the server the 2nd redirect in a row named took the connection on TCP port 7009 but granted"
                  + " no session within 2 s", "status 1")),
        new Case("a time-out long after the pause, while connecting", "127.0.0.1", 5,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  redirect(505, "127.0.0.2", "127.0.0.3", "in 1 s"), lines("1505 CONNECT_DNSLOOKUP>CONNECTINGTCP",
                                                                            "5000 timeout")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"),
                  redirected("127.0.0.2", "127.0.0.3", "in 1 s"), TIMED_OUT,
                  "reason: 127.0.0.3 did not answer on TCP port 7009 within 5 s", "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"),
                  redirected("the server the redirect named", "another server", "in 1 s"), TIMED_OUT,
                  "reason: the server the 2nd redirect in a row named did not answer on TCP port 7009 within 5 s",
                  "status 1")),
        new Case("a server that takes the channel and says nothing", "127.0.0.1", 3,
            steps(open(0), lines("3000 timeout")),
            lines(TIMED_OUT,
                  "reason: 127.0.0.1 took the connection on TCP port 7009 but granted no session within 3 s",
                  "status 1"), null),
        new Case("a search still connecting at the time-out", "", 2,
            steps(open(0).subList(0, 3), lines("2000 timeout")),
            lines(TIMED_OUT,
                  "reason: the server the search found did not answer on TCP port 7009 within 2 s", "status 1"), null),
        new Case("a search still looking at the time-out", "Find automatically", 2,
            lines("0 UNINITIALIZED>CONNECT_CONFIG", "0 CONNECT_CONFIG>CONNECT_DHCP", "2000 timeout"),
            lines(TIMED_OUT,
                  "reason: no server answered within 2 s (the session thread was at CONNECT_DHCP)", "status 1"), null),
        new Case("a session granted and still running at the time-out", "127.0.0.1", 10,
            steps(open(0), lines("9 DISCONNECTED>CONNECTED", "10000 timeout")),
            lines("(connected)", TIMED_OUT,
                  "reason: the session had not ended when the time-out of 10 s (--timeout) ran out", "status 1"), null),
        new Case("a refused connection after a redirect", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"),
                  lines("5 CONNECT_DNSLOOKUP>CONNECTINGTCP", "5 log SESSION\t(7f00/0.020): server 127.0.0.2"
                        + " (addr=127.0.0.2, port=7009): TCP connection failed: Connection refused",
                        "5 CONNECTINGTCP>ERROR:FAILEDSESSION")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"), "session failed: FAILEDSESSION (status 24)",
                  "reason: 127.0.0.2 refused the connection on TCP port 7009: no session server listens there [the"
                  + " library's log: TCP connection failed: Connection refused]" + CONNECT_RETRY,
                  "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"), "session failed: FAILEDSESSION (status 24)",
                  "reason: the connection to the server the redirect named on TCP port 7009 failed (--log FILE --set"
                  + " Logging=4095 --set LogInfo=true has the library name the server and why)" + CONNECT_RETRY,
                  "status 1")),
        new Case("a refused connection", "127.0.0.1", 30,
            steps(open(0).subList(0, 3), lines("1 log SESSION\t(7f00/0.001): server 127.0.0.1 (addr=127.0.0.1,"
                                               + " port=7009): TCP connection failed: Connection refused",
                                               "1 CONNECTINGTCP>ERROR:FAILEDSESSION")),
            lines("session failed: FAILEDSESSION (status 24)",
                  "reason: 127.0.0.1 refused the connection on TCP port 7009: no session server listens there [the"
                  + " library's log: TCP connection failed: Connection refused]" + CONNECT_RETRY, "status 1"),
            lines("session failed: FAILEDSESSION (status 24)",
                  "reason: 127.0.0.1 refused the connection on TCP port 7009: no session server listens there [the"
                  + " front end's own connection to 127.0.0.1 port 7009: ConnectException \"Connection refused\"]"
                  + CONNECT_RETRY, "status 1")),
        new Case("a redirect, then something else on the port there", "127.0.0.1", 30,
            steps(open(0), redirect(4, "127.0.0.1", "127.0.0.2", "at once"), connect(5),
                  lines("6 log SESSION\t(7f00/0.006): Unknown request \"SSH-2.0\"",
                        "6 log " + ended("127.0.0.2", "error UNKNOWNREQUEST", "in 6 s"),
                        "6 DISCONNECTED>ERROR:UNKNOWNREQUEST")),
            lines(redirected("127.0.0.1", "127.0.0.2", "at once"), "session failed: UNKNOWNREQUEST (status 24)",
                  "reason: 127.0.0.2 is not a session server: it answered the client's sessionReq on TCP port 7009 with"
                  + " a line outside the session protocol (or in a version of it this client does not know) [the"
                  + " library's log: Unknown request \"SSH-2.0\"]; left alone, the library would open the next"
                  + " channel in 6 s (after its error state's wait) and go on, " + SCHEDULE, "status 1"),
            lines(redirected("127.0.0.1", "another server", "at once"), "session failed: UNKNOWNREQUEST (status 24)",
                  "reason: the server the redirect named is not a session server: it answered the client's sessionReq"
                  + " on TCP port 7009 with a line outside the session protocol (or in a version of it this client"
                  + " does not know); left alone, the library would open the next channel in 6 s (after its error"
                  + " state's wait) and go on, " + SCHEDULE, "status 1")),
        new Case("the server a search found closes the channel", "", 30,
            steps(search(0), lines("3 log " + ended("hovarn-servers", "10.0.0.5", "closed by the server", "at once"),
                                   "3 DISCONNECTED>UNINITIALIZED")),
            lines("reason: hovarn-servers closed the session channel before granting a session; left alone, the"
                  + " library would open the next channel at once and go on, " + SCHEDULE, "status 1"),
            lines("reason: the server the search found closed the session channel before granting a session; left"
                  + " alone, the library would open the next channel at once and go on, " + SCHEDULE, "status 1")),
        new Case("the server a search found redirects the client to itself", "Find automatically", 30,
            steps(search(0), lines("3 log " + ended("hovarn-servers", "10.0.0.5", "redirected to 10.0.0.5", "at once"),
                                   "3 DISCONNECTED>REDIRECTING")),
            lines("reason: hovarn-servers redirected the client to itself (10.0.0.5) without granting a session; left"
                  + " alone, the library would open the next channel at once and go on, " + SCHEDULE, "status 1"),
            lines("status 1, still going")),
        new Case("a server by name, reached over IPv6, redirects to its IPv4 address", "localhost", 30,
            steps(open(0), lines("3 log " + ended("localhost", "::1", "redirected to 127.0.0.1", "at once"),
                                 "3 DISCONNECTED>REDIRECTING")),
            lines("reason: localhost redirected the client to itself (127.0.0.1) without granting a session; left"
                  + " alone, the library would open the next channel at once and go on, " + SCHEDULE, "status 1"),
            lines("status 1, still going")),
        new Case("a server whose signature does not verify", "127.0.0.1", 30,
            steps(open(0), lines("6 log " + ended("127.0.0.1", "error SERVERAUTHFAILED", "in 36 s"),
                                 "6 DISCONNECTED>ERROR:FAILEDSESSION:15")),
            lines("session failed: FAILEDSESSION (status 15)",
                  "reason: 127.0.0.1: the server's signature did not verify; left alone, the library would open the"
                  + " next channel in 36 s (after a 30 s hold and its error state's wait) and go on, " + SCHEDULE,
                  "status 1"), null),
        new Case("something else on the port", "127.0.0.1", 30,
            steps(open(0), lines("6 log SESSION\t(7f00/0.006): Unknown request \"HTTP/1.0 400 Bad request\"",
                                 "6 log " + ended("127.0.0.1", "error UNKNOWNREQUEST", "in 6 s"),
                                 "6 DISCONNECTED>ERROR:UNKNOWNREQUEST")),
            lines("session failed: UNKNOWNREQUEST (status 24)",
                  "reason: 127.0.0.1 is not a session server: it answered the client's sessionReq on TCP port 7009 with"
                  + " a line outside the session protocol (or in a version of it this client does not know) [the"
                  + " library's log: Unknown request \"HTTP/1.0 400 Bad request\"]; left alone, the library would open"
                  + " the next channel in 6 s (after its error state's wait) and go on, " + SCHEDULE, "status 1"),
            lines("session failed: UNKNOWNREQUEST (status 24)",
                  "reason: 127.0.0.1 is not a session server: it answered the client's sessionReq on TCP port 7009 with"
                  + " a line outside the session protocol (or in a version of it this client does not know); left"
                  + " alone, the library would open the next channel in 6 s (after its error state's wait) and go on, "
                  + SCHEDULE, "status 1")),
    };

    public static void main(String[] args) {
        for (Case c : CASES) {
            for (boolean withLog : new boolean[] {true, false}) {
                List<String> want = withLog || c.withoutLog() == null ? c.withLog() : c.withoutLog();
                List<String> probed = new ArrayList<>();
                List<String> got = printed(c, withLog, probed);
                String name = c.name() + (withLog ? ", with the log" : ", without the log");
                if (!got.equals(want)) {
                    Check.ok(name + ":\n  got:\n    " + String.join("\n    ", got) + "\n  wanted:\n    "
                             + String.join("\n    ", want), false);
                }
                // The front end looks for itself only where the log does not tell.
                if (withLog) Check.eq(name + ": hosts the front end connected to", List.of(), probed);
            }
        }
        Check.done("SessionAccountTest");
    }
}
