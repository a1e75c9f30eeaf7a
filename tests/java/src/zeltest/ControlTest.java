package zeltest;

import com.mervik.zel.control.ClientControl;
import com.mervik.zel.control.ClientDisplay;
import com.mervik.zel.control.ClientHandle;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The handle and control natives without a session: calls made before the
 * library started end the process (checked in a child JVM), start-up,
 * profile attributes through Java strings, and null strings everywhere.
 */
public final class ControlTest {
    static final String NOT_INITED = "ctx not inited, you must call kivControlInit()";

    /** Child: calls that need no context, then one that does. */
    static void beforeInitChild() {
        ClientControl c = new ClientControl();
        c.log(1, 1, "before start-up %s %n");
        c.log(1, 1, null);
        c.getKeyboardModState();
        new ClientDisplay().hideMacMenubarAndDock();
        System.out.println("calls without a context returned");
        System.out.flush();
        c.connect();
        System.out.println("connect returned");
    }

    static void beforeInit() throws Exception {
        List<String> cmd = new ArrayList<>(List.of(System.getProperty("zel.java"), "-Xcheck:jni",
            "-XX:-CreateCoredumpOnCrash", "-cp", System.getProperty("zel.classes"),
            "-Dzel.lib=" + System.getProperty("zel.lib"), "-Dzel.fixture=" + System.getProperty("zel.fixture"),
            "zeltest.ControlTest", "before-init"));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        StringBuilder out = new StringBuilder();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null;) out.append(line).append('\n');
        }
        Check.ok("child ended", p.waitFor(60, TimeUnit.SECONDS));
        int status = p.exitValue();
        System.out.print(out.toString().replaceAll("(?m)^", "child: "));
        Check.eq("child killed by SIGABRT", 128 + 6, status);
        Check.ok("calls without a context ran", out.indexOf("calls without a context returned") >= 0);
        Check.ok("abort message", out.indexOf(NOT_INITED) >= 0);
        Check.ok("connect never returned", out.indexOf("connect returned") < 0);
    }

    static void started() {
        ClientHandle h = new ClientHandle();
        Check.eq("init", 1, h.init());
        Check.eq("init again", 1, h.init());
        ClientControl c = new ClientControl();
        ClientDisplay d = new ClientDisplay();

        c.setProfileName(null);
        c.setLogName(null);
        c.log(1, 1, null);
        d.setMonitors(null);
        Check.eq("null key refused", 3, c.setAttribute(null, "x"));
        Check.eq("null key read", null, c.getAttribute(null));
        Check.eq("null value accepted", 0, c.setAttribute("SmartCardHotDeskReader", null));

        c.setProfileName("jnitest");
        Check.eq("unknown key refused", 3, c.setAttribute("NoSuchKey", "1"));
        Check.eq("unknown key has no value", null, c.getAttribute("NoSuchKey"));
        Check.eq("MTU set", 0, c.setAttribute("MTU", "1400"));
        Check.eq("MTU read back", "1400", c.getAttribute("MTU"));
        String reader = "Lecteur \u00e9 \u4e2d \ud83d\ude00";
        Check.eq("text value set", 0, c.setAttribute("SmartCardHotDeskReader", reader));
        Check.eq("text value read back", reader, c.getAttribute("SmartCardHotDeskReader"));
        Check.eq("no profile file yet", 0, c.checkProfileExists());
        Check.eq("profile saved", 0, c.saveProfile());
        Check.eq("profile exists", 1, c.checkProfileExists());
        Check.eq("MTU changed", 0, c.setAttribute("MTU", "1300"));
        Check.eq("profile loaded", 0, c.loadProfile());
        Check.eq("MTU from the file", "1400", c.getAttribute("MTU"));
        Check.eq("text value from the file", reader, c.getAttribute("SmartCardHotDeskReader"));
        Check.eq("no session: no client address", null, c.getClientIP());
        Check.eq("no session: no server address", null, c.getServerIP());
        Check.eq("no other instance", false, c.isAlreadyRunning());
        c.log(1, 1, "a text with %s and %n stays as it is");
        Check.eq("disconnect without a session", 0, c.disconnect());
        Check.ok("profile file in the user directory",
                 new File(System.getenv("HOME"), ".KIRU/jnitest").isFile());
    }

    public static void main(String[] args) throws Exception {
        Fixture.loadLibrary();
        if (args.length > 0 && args[0].equals("before-init")) {
            beforeInitChild();
            return;
        }
        beforeInit();
        started();
        Check.done("ControlTest");
    }
}
