package zeltest;

import com.mervik.zel.control.ClientControl;
import java.util.concurrent.LinkedBlockingQueue;

/** What the tests that connect share: the profile and the state changes. */
final class Sessions {
    private Sessions() {}

    /** Names the profile and sets each {key, value}; every one must be taken. */
    static void configure(ClientControl c, String profile, String[][] attributes) {
        c.setProfileName(profile);
        for (String[] kv : attributes) Check.eq("set " + kv[0], 0, c.setAttribute(kv[0], kv[1]));
    }

    /**
     * The session's state changes as they come ("null" for a state the enums
     * cannot name), taken by a thread that the library keeps blocked until
     * the process ends.
     */
    static LinkedBlockingQueue<Object> follow(ClientControl c) {
        LinkedBlockingQueue<Object> states = new LinkedBlockingQueue<>();
        Thread t = new Thread(() -> {
            for (;;) {
                Object o = c.getSessionStateChange();
                states.add(o == null ? "null" : o);
            }
        }, "states");
        t.setDaemon(true);
        t.start();
        return states;
    }
}
