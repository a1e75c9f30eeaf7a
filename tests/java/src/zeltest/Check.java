package zeltest;

import java.util.Objects;

/**
 * Minimal assertions: failures are printed and counted, done() sets the exit
 * status. Test threads may check at the same time.
 */
final class Check {
    private static int failures;

    private Check() {}

    static synchronized void eq(String what, Object expected, Object actual) {
        if (!Objects.equals(expected, actual)) {
            failures++;
            System.out.println("FAIL " + what + ": expected " + expected + ", got " + actual);
        }
    }

    static synchronized void ok(String what, boolean cond) {
        if (!cond) {
            failures++;
            System.out.println("FAIL " + what);
        }
    }

    static synchronized void done(String name) {
        System.out.println(name + ": " + (failures == 0 ? "passed" : failures + " failed"));
        System.exit(failures == 0 ? 0 : 1);
    }
}
