package zeltest;

import com.mervik.zel.control.ClientControl;
import com.mervik.zel.control.ClientDisplay;
import com.mervik.zel.control.ClientHandle;
import com.mervik.zel.control.InputKeyEvent;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The local keyboard through the natives, on a private X server: captured,
 * typed keys come back as InputKeyEvent objects; released again; the
 * modifiers held down.
 */
public final class KeyEventTest {
    static void xdotool(String... args) throws Exception {
        String[] cmd = new String[args.length + 1];
        cmd[0] = "xdotool";
        System.arraycopy(args, 0, cmd, 1, args.length);
        Process p = new ProcessBuilder(cmd).inheritIO().start();
        Check.eq("xdotool " + String.join(" ", args), 0, p.waitFor());
    }

    public static void main(String[] args) throws Exception {
        if (System.getenv("DISPLAY") == null) {
            System.out.println("no DISPLAY: run under tests/tools/with-xvfb.sh (Debian package xvfb)");
            System.exit(1);
        }
        try {
            new ProcessBuilder("xdotool", "version").start().waitFor();
        } catch (java.io.IOException e) {
            System.out.println("xdotool missing (Debian package xdotool)");
            System.exit(1);
        }
        Fixture.loadLibrary();
        Check.eq("init", 1, new ClientHandle().init());
        ClientControl c = new ClientControl();
        ClientDisplay d = new ClientDisplay();

        Check.eq("not captured", 0, d.getKeyboardCaptured());
        d.setKeyboardCaptured(1);
        Check.eq("captured", 1, d.getKeyboardCaptured());
        LinkedBlockingQueue<InputKeyEvent> keys = new LinkedBlockingQueue<>();
        Thread t = new Thread(() -> {
            for (;;) {
                InputKeyEvent e = c.getKeyEvents();
                if (e != null) keys.add(e);
            }
        }, "keys");
        t.setDaemon(true);
        t.start();
        // The grab is taken on the hook's own thread: type until it holds.
        InputKeyEvent press = null;
        for (int i = 0; i < 50 && press == null; i++) {
            xdotool("key", "a");
            press = keys.poll(100, TimeUnit.MILLISECONDS);
        }
        Check.ok("a key typed while captured arrives", press != null);
        if (press != null) {
            InputKeyEvent release = keys.poll(2, TimeUnit.SECONDS);
            System.out.println(press + " " + release);
            Check.eq("press", 0, press.type);
            Check.ok("X11 key code", press.rawCode > 8 && press.rawCode < 256);
            Check.ok("release follows", release != null);
            if (release != null) {
                Check.eq("release type", 1, release.type);
                Check.eq("same key", press.rawCode, release.rawCode);
            }
        }
        d.setKeyboardCaptured(0);
        Check.eq("released", 0, d.getKeyboardCaptured());

        xdotool("keydown", "Shift_L");
        Check.eq("left Shift held", 0x02, c.getKeyboardModState() & 0x02);
        xdotool("keyup", "Shift_L");
        Check.eq("nothing held", 0, c.getKeyboardModState());

        Check.done("KeyEventTest");
    }
}
