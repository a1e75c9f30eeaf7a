package zelfront;

import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionStateChangeEvent;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.io.File;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The front end's account of a session: it takes what the library reports
 * (each change of state and error, in order, with the time it was taken),
 * reads the library's log where it keeps one, and gives the lines the front
 * end prints, the reason the session failed and the exit status. It ends
 * when the session has ended, at the first failure, or at the time-out.
 * What it reads besides is given to it: the library's log lines so far, and
 * the front end's own connection to a host.
 */
public final class SessionAccount {
    private final String server;
    private final boolean search;
    private final String host;
    private final long seconds;
    private final Supplier<List<String>> log;
    private final Function<String, Cause> probe;
    // The server the client's channel goes to: the one given, then the one
    // each redirect names, as far as the log tells.
    private String current;
    private Set<String> currentAddresses;
    private int ends;      // channels that ended without a grant, as the library's log counts them
    private int inARow;    // of those, in a row (a grant starts the count again)
    private ChannelEnd lastEnd;  // the last such end, while no channel was opened after it
    private long lastEndNanos;
    private boolean tcpSinceEnd;
    private boolean triedTcp;
    private String redirectLine;  // printed once the library connects on
    private final List<String> redirectedTo = new ArrayList<>();
    private SessionState last = SessionState.UNINITIALIZED;
    private boolean connected;
    private boolean grantedNow;
    private boolean failed;
    private boolean ended;
    private String reason;

    /**
     * An account of the session with the server given (--server: "" or
     * "Find automatically" for a search), a time-out of seconds, the
     * library's log lines so far (empty without a log the front end can
     * read) and the front end's own look at a host after a failed
     * connection (null: it could not look).
     */
    public SessionAccount(String server, long seconds, Supplier<List<String>> log, Function<String, Cause> probe) {
        this.server = server;
        this.search = isSearch(server);
        this.host = search ? "" : server.split(";", -1)[0];
        this.seconds = seconds;
        this.log = log;
        this.probe = probe;
        this.current = search ? "" : host;
        this.currentAddresses = addresses(host);
    }

    /** Whether the account has ended: the session ended, failed or timed out. */
    public boolean ended() {
        return ended;
    }

    /** Whether the session was granted (CONNECTED) at some time. */
    public boolean connected() {
        return connected;
    }

    /** Whether the change taken last granted the session: the front end's work in the session starts. */
    public boolean grantedNow() {
        return grantedNow;
    }

    /** Why the session failed or timed out, or null. */
    public String reason() {
        return reason;
    }

    /** 0 when the session was granted and ended without a failure or time-out, else 1. */
    public int status() {
        return connected && !failed ? 0 : 1;
    }

    /** The time-out ran out at nanos (System.nanoTime()): the lines to print. */
    public List<String> timedOut(long nanos) {
        List<String> out = new ArrayList<>();
        grantedNow = false;
        out.add("timed out waiting for the session to end");
        failed = true;
        String who = search && ends == 0 ? "the server the search found" : current;
        boolean pausing = lastEnd != null && nanos - lastEndNanos < TimeUnit.SECONDS.toNanos(lastEnd.pause());
        return end(out, connected
            ? "the session had not ended when the time-out of " + seconds + " s (--timeout) ran out"
            : pausing ? pausingAtTimeout(lastEnd, inARow, seconds)
            : timeoutReason(who, last, seconds));
    }

    private List<String> end(List<String> out, String why) {
        ended = true;
        reason = why;
        if (why != null) out.add("reason: " + why);
        return out;
    }

    /**
     * What the library reported (a SessionStateChangeEvent, a
     * SessionErrorEvent, or another object for a change it could not name),
     * taken at nanos (System.nanoTime()): the lines to print.
     */
    public List<String> take(Object o, long nanos) {
        List<String> out = new ArrayList<>();
        grantedNow = false;
        out.add("session: " + o);
        if (!(o instanceof SessionStateChangeEvent c)) return out;
        // A channel that ends before the grant: the library logs it with
        // its pause before the next channel.
        boolean unGranted = !connected && c.oldState == SessionState.DISCONNECTED
            && c.newState != SessionState.DISCONNECTED && c.newState != SessionState.CONNECTED;
        String from = search && ends == 0 ? "the server the search found" : current;
        if (unGranted) {
            ends++;
            inARow++;
            lastEnd = channelEnd(log.get(), ends, inARow, c.newState, hold(o), from);
            lastEndNanos = nanos;
            tcpSinceEnd = false;
            from = lastEnd.server();
        }
        if (c.newState == SessionState.CONNECTINGTCP) {
            tcpSinceEnd = true;
            if (redirectLine != null) out.add(redirectLine);
            redirectLine = null;
        }
        if (c.newState == SessionState.DISCONNECTED) lastEnd = null;  // a new channel
        if (o instanceof SessionErrorEvent e) {
            out.add("session failed: " + e.error + " (status " + e.code + ")");
            failed = true;
            if (e.oldState == SessionState.CONNECTINGTCP) {
                Cause cause = fromLog(log.get());
                if (cause == null && !current.isEmpty()) cause = probe.apply(current);
                return end(out, connectFailure(search ? "the server the search found" : current, cause));
            }
            if (e.error == SessionErrorEvent.SessionError.NOSERVER && lastEnd != null && lastEnd.redirect()) {
                // No server left after a redirect: without a TCP connection
                // since, the redirect named no address the client can use;
                // with one, the server it named never answered (a refusal
                // would have failed the connection instead).
                return end(out, tcpSinceEnd ? redirectNotAnswered(lastEnd) : unusableRedirect(lastEnd));
            }
            String why = failureReason(e, search ? server : current, triedTcp);
            if (unGranted) {
                if (e.error == SessionErrorEvent.SessionError.UNKNOWNREQUEST) {
                    String line = lastMatch(log.get(), UNKNOWN_LINE);
                    if (line != null) why += " [the library's log: Unknown request \"" + line + "\"]";
                }
                why += retryAfterError(lastEnd.pause(), hold(o));
            }
            return end(out, why);
        }
        last = c.newState;
        switch (c.newState) {
            case CONNECTINGTCP -> triedTcp = true;
            case CONNECTED -> {
                connected = true;
                grantedNow = true;
                inARow = 0;
            }
            case DISCONNECTED -> {
                if (connected) return end(out, null);
            }
            case UNINITIALIZED -> {
                if (unGranted) {
                    failed = true;
                    return end(out, from + " closed the session channel before granting a session"
                        + channelRetry(lastEnd.pause()));
                }
            }
            case REDIRECTING -> {
                if (!unGranted) break;
                if (lastEnd.unusable() != null) {
                    failed = true;
                    return end(out, unusableRedirect(lastEnd));
                }
                String to = lastEnd.target();
                redirectedTo.add(to == null ? "?" : to);
                if (to != null && (to.equals(lastEnd.address()) || currentAddresses.contains(to))) {
                    failed = true;
                    return end(out, from + " redirected the client to itself (" + to + ") without granting a session"
                        + channelRetry(lastEnd.pause()));
                }
                if (inARow >= REDIRECTS_IN_A_ROW) {
                    failed = true;
                    return end(out, inARow + " redirects in a row without a session granted, the first from "
                        + (search ? "the server the search found" : host)
                        + (to == null ? "" : " (to " + String.join(", then ", redirectedTo) + ")")
                        + channelRetry(lastEnd.pause()));
                }
                // Another server: the library goes there, as a client
                // of a group of servers must (said once it does: without
                // the log, the address may be one it cannot use).
                redirectLine = "redirect: " + from + " sent the client to " + (to == null ? "another server" : to)
                    + " without granting a session; the library opens the next channel " + when(lastEnd.pause());
                current = to != null ? to
                    : inARow == 1 ? "the server the redirect named"
                    : "the server the " + ordinal(inARow) + " redirect in a row named";
                currentAddresses = to == null ? Set.of() : Set.of(to);
            }
            default -> { }
        }
        return out;
    }

    /** The only port the library connects to. */
    static final int PORT = 7009;
    /** The front end gives up at this many redirects in a row without a session granted. */
    static final int REDIRECTS_IN_A_ROW = 3;
    /**
     * The library's pause before the next channel after the 1st, 2nd, 3rd,
     * 4th, 5th and later channel in a row that ended without a grant: the
     * front end's copy, for a channel whose end the library's log does not
     * state (with the log, each pause is the one its line gives) and for the
     * reasons' words on how the library goes on.
     */
    static final int[] PAUSES = {0, 1, 2, 4, 6};
    /** The error state's wait, which comes before the next channel after an error. */
    static final int ERROR_WAIT = 6;
    /** After a server whose signature did not verify, the library holds this long before its error state's wait. */
    static final int AUTH_HOLD = 30;

    /** The library's hold before its error state's wait after this change, in seconds. */
    static int hold(Object change) {
        return change instanceof SessionErrorEvent e && e.code == BAD_SIGNATURE ? AUTH_HOLD : 0;
    }

    /** The status of a change into ERROR for a server whose signature did not verify. */
    static final int BAD_SIGNATURE = 15;

    static boolean isSearch(String server) {
        return server == null || server.isEmpty() || server.startsWith("Find automatically");
    }

    /** The host's addresses as text, with the host itself; empty when it does not resolve. */
    static Set<String> addresses(String host) {
        Set<String> all = new LinkedHashSet<>();
        if (host.isEmpty()) return all;
        try {
            for (InetAddress a : InetAddress.getAllByName(host)) all.add(a.getHostAddress());
            all.add(host);
        } catch (UnknownHostException e) {
            // The library's own lookup says so.
        }
        return all;
    }

    /**
     * A channel that ended before a session was granted: the server it was
     * open to, its address (null: not known), the library's words for the
     * end (null: not known), the redirect's target (null: none, or not
     * known), the address of a redirect the client cannot use as the server
     * sent it (null: not such a redirect, or not known), whether it was a
     * redirect, and the library's pause before its next channel, in seconds.
     */
    public record ChannelEnd(String server, String address, String why, String target, String unusable,
                             boolean redirect, int pause) {}

    /** The library's line for each channel that ends before the grant. */
    static final Pattern CHANNEL_END = Pattern.compile("server (.*) \\(addr=(.*?), port=\\d+\\): session channel ended"
        + " before a session was granted \\((.*)\\); next connection (at once|in (\\d+) s)");
    static final Pattern REDIRECTED = Pattern.compile("^redirected to (\\S+)$");
    static final Pattern UNUSABLE = Pattern.compile("^redirected to an address the client cannot use \\(authipa=\"(.*)\"\\)$");

    /**
     * The n-th channel that ended without a grant (the inARow-th in a row,
     * ending in state to, with a hold of that many seconds before the error
     * state's wait, open to the server named from): from the library's line
     * for it when its log has one, else from the front end's copy of the
     * pauses.
     */
    public static ChannelEnd channelEnd(List<String> log, int n, int inARow, SessionState to, int hold, String from) {
        boolean redirect = to == SessionState.REDIRECTING;
        int seen = 0;
        for (String line : log) {
            Matcher m = CHANNEL_END.matcher(line);
            if (!m.find() || ++seen < n) continue;
            String why = m.group(3);
            Matcher r = REDIRECTED.matcher(why);
            Matcher u = UNUSABLE.matcher(why);
            boolean unusable = u.find();
            return new ChannelEnd(m.group(1).isEmpty() ? from : m.group(1), m.group(2), why,
                                  !unusable && r.find() ? r.group(1) : null, unusable ? u.group(1) : null, redirect,
                                  m.group(5) == null ? 0 : Integer.parseInt(m.group(5)));
        }
        int pause = PAUSES[Math.min(inARow, PAUSES.length) - 1];
        return new ChannelEnd(from, null, null, null, null, redirect,
                              to == SessionState.ERROR ? Math.max(pause, hold + ERROR_WAIT) : pause);
    }

    static String when(int pause) {
        return pause == 0 ? "at once" : "in " + pause + " s";
    }

    static String ordinal(int n) {
        int tens = n % 100;
        String suffix = tens >= 11 && tens <= 13 ? "th"
            : switch (n % 10) { case 1 -> "st"; case 2 -> "nd"; case 3 -> "rd"; default -> "th"; };
        return n + suffix;
    }

    /** How the library goes on after channels in a row that end without a grant. */
    static String schedule() {
        StringBuilder b = new StringBuilder("opening a channel " + when(PAUSES[0])
            + " after the first channel in a row that ends without a grant, then ");
        for (int i = 1; i < PAUSES.length; i++) {
            b.append(i == 1 ? "" : i == PAUSES.length - 1 ? " and then " : ", ").append(PAUSES[i]);
        }
        return b + " s after each further one, until disconnect()";
    }

    /** What the library would do next, left alone, after a channel that ended without a grant. */
    static String channelRetry(int pause) {
        return "; left alone, the library would open the next channel " + when(pause) + " and go on, " + schedule();
    }

    /**
     * The same after a channel that ended in an error: the error state's
     * wait comes first, and the hold of so many seconds before it.
     */
    static String retryAfterError(int pause, int hold) {
        return "; left alone, the library would open the next channel " + when(pause)
            + (hold > 0 ? " (after a " + hold + " s hold and its error state's wait)" : " (after its error state's wait)")
            + " and go on, " + schedule();
    }

    /** A redirect whose address the client cannot use, and what the library does next. */
    static String unusableRedirect(ChannelEnd end) {
        return end.server() + " sent a redirect with an address the client cannot use"
            + (end.unusable() != null ? " (authipa=\"" + end.unusable() + "\")"
               : " (the library's log at LogInfo quotes it)")
            + " without granting a session; left alone, the library would find no server to connect to, search"
            + " again " + when(Math.max(end.pause(), ERROR_WAIT)) + " (after its error state's wait) and go on, " + schedule();
    }

    /** A redirect to a server that never answered, and what the library does next. */
    static String redirectNotAnswered(ChannelEnd end) {
        return end.server() + " sent the client to " + (end.target() != null ? end.target() : "another server")
            + " without granting a session, and " + (end.target() != null ? end.target() : "that server")
            + " did not answer on TCP port " + PORT + " within about 10 s; left alone, the library would search again "
            + when(ERROR_WAIT) + " (after its error state's wait) and go on, " + schedule();
    }

    /** A time-out that came while the library waited between channels. */
    static String pausingAtTimeout(ChannelEnd end, int inARow, long seconds) {
        String what = end.why() != null ? end.why() : end.redirect() ? "redirected" : "closed by the server";
        return "the library was waiting " + end.pause() + " s before its next channel when the time-out of " + seconds
            + " s (--timeout) ran out: the last channel, to " + end.server() + ", ended without a grant (" + what
            + "), the " + ordinal(inARow) + " in a row to end so; left alone, it would go on, " + schedule();
    }

    static final String CONNECT_RETRY =
        "; left alone, the library would search again about 6 s after each failed connection, until disconnect()";

    /** Why a TCP connection failed, with what told it. */
    public enum Kind { REFUSED, NO_ROUTE, NETWORK_UNREACHABLE, NO_ANSWER, ANSWERED, OTHER }

    /** A failed TCP connection: the server name and address when known, and what told it. */
    public record Cause(Kind kind, String server, String address, String seen) {}

    static final Pattern TCP_FAILED =
        Pattern.compile("server (.*) \\(addr=(.*), port=\\d+\\): TCP connection failed: (.*)$");
    static final Pattern UNKNOWN_LINE = Pattern.compile("Unknown request \"(.*)\"");

    static String lastMatch(List<String> log, Pattern p) {
        for (int i = log.size() - 1; i >= 0; i--) {
            Matcher m = p.matcher(log.get(i));
            if (m.find()) return m.group(1);
        }
        return null;
    }

    /** The kind of failure a system's message names ("Connection refused", "No route to host", ...). */
    public static Kind kindOf(String message) {
        String m = String.valueOf(message).toLowerCase(java.util.Locale.ROOT);
        if (m.contains("refused")) return Kind.REFUSED;
        if (m.contains("no route to host")) return Kind.NO_ROUTE;
        if (m.contains("network is unreachable")) return Kind.NETWORK_UNREACHABLE;
        if (m.contains("timed out")) return Kind.NO_ANSWER;
        return Kind.OTHER;
    }

    /** The library's own word on its last failed connection (its log at LogInfo), or null. */
    public static Cause fromLog(List<String> log) {
        for (int i = log.size() - 1; i >= 0; i--) {
            Matcher m = TCP_FAILED.matcher(log.get(i));
            if (m.find()) {
                String why = m.group(3).trim();
                return new Cause(kindOf(why), m.group(1), m.group(2), "the library's log: TCP connection failed: " + why);
            }
        }
        return null;
    }

    /** Why the library's TCP connection to the server failed, from what told it (null: nothing did). */
    public static String connectFailure(String server, Cause c) {
        if (c == null) {
            return "the connection to " + server + " on TCP port " + PORT + " failed (--log FILE --set Logging=4095"
                + " --set LogInfo=true has the library name the server and why)" + CONNECT_RETRY;
        }
        String name = c.server() == null || c.server().isEmpty() ? server : c.server();
        String at = c.address() == null || c.address().equals(name) ? name : name + " (" + c.address() + ")";
        String port = "TCP port " + PORT;
        String what = switch (c.kind()) {
            case REFUSED -> at + " refused the connection on " + port + ": no session server listens there";
            case NO_ROUTE -> at + " cannot be reached on " + port + ": no route to host (the host is down, or not"
                + " on a network this machine reaches)";
            case NETWORK_UNREACHABLE -> at + " cannot be reached on " + port + ": the network is unreachable (this"
                + " machine has no route to it)";
            case NO_ANSWER -> at + " did not answer on " + port;
            case ANSWERED -> "the library's connection to " + at + " on " + port + " failed, but the server answers"
                + " now (it may have just started)";
            case OTHER -> "the connection to " + at + " on " + port + " failed";
        };
        return what + " [" + c.seen() + "]" + CONNECT_RETRY;
    }

    /** Why no session came before the time-out, from the last state the session thread reached. */
    static String timeoutReason(String server, SessionState last, long seconds) {
        return switch (last) {
            case DISCONNECTED -> server + " took the connection on TCP port " + PORT + " but granted no session within "
                + seconds + " s";
            case CONNECTINGTCP -> server + " did not answer on TCP port " + PORT + " within " + seconds + " s";
            default -> "no server answered within " + seconds + " s (the session thread was at " + last + ")";
        };
    }

    /** What the failed session tried, and why it failed, as far as its changes tell. */
    public static String failureReason(SessionErrorEvent e, String server, boolean triedTcp) {
        boolean search = isSearch(server);
        String host = search ? "" : server.split(";", -1)[0];
        String who = search ? "the server the search found" : host;
        String port = "TCP port " + PORT;
        String error = String.valueOf(e.error);
        if (error.equals("NOSERVER")) {
            if (search) {
                File helper = new File("dhcp-app");
                return "the server search found no server: "
                    + (helper.canExecute() ? "./dhcp-app ran" : "no ./dhcp-app in " + new File("").getAbsolutePath())
                    + ", then the parameters file by TFTP, the DHCP vendor options and the name hovarn-servers"
                    + " gave no server that answered on " + port + " (the log at LogInfo names each step)";
            }
            String addresses;
            try {
                InetAddress[] all = InetAddress.getAllByName(host);
                StringBuilder b = new StringBuilder();
                for (InetAddress a : all) b.append(b.length() == 0 ? "" : ", ").append(a.getHostAddress());
                addresses = b.toString();
            } catch (UnknownHostException x) {
                return "the server name " + host + " did not resolve";
            }
            if (!triedTcp) return "the server name " + host + " did not resolve";
            return host + " (" + addresses + ") did not answer on " + port + " within about 10 seconds an address";
        }
        if (e.oldState == SessionState.CONNECTINGTCP) return connectFailure(who, null);
        if (e.code == BAD_SIGNATURE) {
            return who + ": the server's signature did not verify";
        }
        if (error.equals("UNKNOWNREQUEST") && e.oldState == SessionState.DISCONNECTED) {
            return who + " is not a session server: it answered the client's sessionReq on " + port
                + " with a line outside the session protocol (or in a version of it this client does not know)";
        }
        if (error.equals("FAILEDSESSION")) {
            return who + " ended the session before granting it (" + error + ", status " + e.code + ")";
        }
        return (search ? "the server search" : host + " on " + port) + " failed with " + error;
    }
}
