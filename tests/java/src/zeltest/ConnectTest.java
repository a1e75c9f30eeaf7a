package zeltest;

import com.mervik.zel.control.ClientControl;
import com.mervik.zel.control.ClientHandle;
import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionErrorEvent.SessionError;
import com.mervik.zel.control.SessionStateChangeEvent;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Connects through the natives to the test session server (on 127.0.0.1)
 * and follows the state changes the front end receives.
 *   connected: the session comes up, the addresses are known, the server ends it.
 *   bad-signature: the server's signature fails; the front end gets an error
 *   event (FAILEDSESSION with the bad-signature status 15).
 */
public final class ConnectTest {
    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "connected";
        Fixture.loadLibrary();
        Check.eq("init", 1, new ClientHandle().init());
        ClientControl c = new ClientControl();
        Sessions.configure(c, "connecttest", new String[][] {
            {"Server", "127.0.0.1"}, {"Audio", "false"}, {"AudioRecord", "false"}, {"Smartcard", "false"},
            {"Serial", "false"}, {"Clipboard", "false"}, {"SessionSize", "640x480"}});
        LinkedBlockingQueue<Object> states = Sessions.follow(c);

        Check.eq("connect", 0, c.connect());
        Check.eq("connect while running", 1, c.connect());
        List<Object> seen = new ArrayList<>();
        boolean connected = false;
        SessionErrorEvent error = null;
        String serverIP = null;
        String clientIP = null;
        for (;;) {
            Object o = states.poll(30, TimeUnit.SECONDS);
            if (o == null) break;
            seen.add(o);
            System.out.println("state change: " + o);
            if (o instanceof SessionErrorEvent e) {
                error = e;
                break;
            }
            if (o instanceof SessionStateChangeEvent s) {
                if (s.newState == SessionState.CONNECTED) {
                    connected = true;
                    serverIP = c.getServerIP();
                    clientIP = c.getClientIP();
                    System.out.println("security 0x" + Integer.toHexString(c.getConnectionProperties()));
                } else if (connected && s.newState == SessionState.DISCONNECTED) {
                    break;
                }
            }
        }
        Check.ok("every change named", !seen.contains("null"));
        Check.ok("went through CONNECTINGTCP", seen.stream().anyMatch(
            o -> o instanceof SessionStateChangeEvent s && s.newState == SessionState.CONNECTINGTCP));
        if (mode.equals("connected")) {
            Check.ok("connected", connected);
            Check.eq("no error", null, error);
            Check.eq("server address", "127.0.0.1", serverIP);
            Check.eq("client address", "127.0.0.1", clientIP);
            Object last = seen.isEmpty() ? null : seen.get(seen.size() - 1);
            Check.ok("ended by the server", last instanceof SessionStateChangeEvent s
                     && s.oldState == SessionState.CONNECTED && s.newState == SessionState.DISCONNECTED);
        } else {
            Check.ok("never connected", !connected);
            Check.ok("an error event", error != null);
            if (error != null) {
                Check.eq("error", SessionError.FAILEDSESSION, error.error);
                Check.eq("bad signature status", 15, error.code);
                Check.eq("new state", SessionState.ERROR, error.newState);
            }
        }
        Check.eq("disconnect", 0, c.disconnect());
        Check.done("ConnectTest " + mode);
    }
}
