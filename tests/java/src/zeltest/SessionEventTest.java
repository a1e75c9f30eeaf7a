package zeltest;

import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionErrorEvent.SessionError;
import com.mervik.zel.control.SessionStateChangeEvent;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.nio.charset.StandardCharsets;

/**
 * Session state changes as Java objects, the enum constants, failed lookups
 * leaving no exception behind, and strings between Java and C.
 */
public final class SessionEventTest {
    static final int ERROR = 14, CONNECTINGTCP = 10, DISCONNECTED = 11, CONNECTED = 12;

    static void constants() {
        for (SessionState s : SessionState.values())
            Check.eq("state constant " + s.ordinal(), s, Fixture.stateConstant(s.ordinal()));
        for (SessionError e : SessionError.values())
            Check.eq("error constant " + e.ordinal(), e, Fixture.errorConstant(e.ordinal()));
        Check.eq("15 states", 15, SessionState.values().length);
        Check.eq("8 errors", 8, SessionError.values().length);
        for (int v : new int[] {-1, 15, Integer.MAX_VALUE, Integer.MIN_VALUE})
            Check.eq("no state constant for " + v, null, Fixture.stateConstant(v));
        for (int v : new int[] {-1, 8, 9})
            Check.eq("no error constant for " + v, null, Fixture.errorConstant(v));
    }

    static void changes() {
        Object o = Fixture.stateChange(DISCONNECTED, CONNECTED, 0, 24);
        Check.ok("to CONNECTED: a state change", o instanceof SessionStateChangeEvent && !(o instanceof SessionErrorEvent));
        SessionStateChangeEvent c = (SessionStateChangeEvent) o;
        Check.eq("to CONNECTED: states and code", "DISCONNECTED CONNECTED 24", c.oldState + " " + c.newState + " " + c.code);

        record ErrorCase(String name, int error, int code, SessionError expected) {}
        ErrorCase[] cases = {
            new ErrorCase("no server", 1, 22, SessionError.NOSERVER),
            new ErrorCase("unknown request", 7, 0, SessionError.UNKNOWNREQUEST),
            // Errors past the enum's end still reach the front end as failures.
            new ErrorCase("bad server signature", 8, 15, SessionError.FAILEDSESSION),
            new ErrorCase("connection failed", 9, 22, SessionError.FAILEDSESSION),
            new ErrorCase("negative error", -3, 0, SessionError.FAILEDSESSION),
        };
        for (ErrorCase e : cases) {
            Object eo = Fixture.stateChange(CONNECTINGTCP, ERROR, e.error, e.code);
            Check.ok(e.name + ": an error event", eo instanceof SessionErrorEvent);
            if (eo instanceof SessionErrorEvent ev) {
                Check.eq(e.name + ": fields", "CONNECTINGTCP ERROR " + e.expected + " " + e.code,
                         ev.oldState + " " + ev.newState + " " + ev.error + " " + ev.code);
            }
        }
        Check.eq("new state 15: null", null, Fixture.stateChange(CONNECTED, 15, 0, 0));
        Check.eq("old state -1: null", null, Fixture.stateChange(-1, CONNECTED, 0, 0));
        Check.eq("error from old state 15: null", null, Fixture.stateChange(15, ERROR, 1, 0));
    }

    static void lookupsAndStrings() {
        Check.ok("failed lookups return null with no exception pending", Fixture.failedLookupsAreQuiet());
        Check.eq("null string", null, Fixture.roundTrip(null));
        String s = "profile \u00e9\u4e2d \ud83d\ude00 end";
        Check.eq("text with accents, CJK and an emoji", s, Fixture.roundTrip(s));
        Check.eq("embedded NUL", "a\u0000b", Fixture.roundTrip("a\u0000b"));
        Check.eq("UTF-8 from C", s, Fixture.fromBytes(s.getBytes(StandardCharsets.UTF_8)));
        byte[] bad = {'a', (byte) 0xC3, 'b', (byte) 0xED, (byte) 0xA0, (byte) 0x80, (byte) 0xF0, (byte) 0x9F, 'c',
                      (byte) 0xC0, (byte) 0xAF};
        Check.eq("malformed UTF-8 from C", "a\ufffdb\ud800\ufffd\ufffdc\ufffd\ufffd", Fixture.fromBytes(bad));
    }

    public static void main(String[] args) {
        Fixture.load();
        constants();
        changes();
        lookupsAndStrings();
        Check.done("SessionEventTest");
    }
}
