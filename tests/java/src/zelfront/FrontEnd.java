package zelfront;

import com.mervik.zel.control.ClientControl;
import com.mervik.zel.control.ClientDevice;
import com.mervik.zel.control.ClientDisplay;
import com.mervik.zel.control.ClientHandle;
import com.mervik.zel.control.SessionErrorEvent;
import com.mervik.zel.control.SessionStateChangeEvent;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;

/**
 * A small headless front end: loads libzel.so, sets a profile, connects,
 * mirrors the display updates into a BufferedImage, follows the cursor and
 * saves the picture as a PNG once the session ends. On request it lists the
 * sound devices and smart-card readers, chooses the devices, sets the volume
 * and mute once connected, and exchanges clipboard text with the server.
 *
 * java -Djava.awt.headless=true -cp CLASSES zelfront.FrontEnd --lib PATH/libzel.so
 *     --server 127.0.0.1 --out shot.png [--profile NAME] [--size 800x600]
 *     [--log FILE] [--timeout SECONDS] [--set KEY=VALUE ...]
 *     [--devices 1] [--playback DEVICE] [--record DEVICE] [--volume 0-31]
 *     [--mute 0|1] [--clipboard TEXT]
 *
 * --clipboard turns the clipboard on: TEXT is sent once the server's
 * clipboard service is there, and whatever the server sends is printed as
 * "clipboard in: ".
 *
 * The first frame buffer (made by connect() for the session size) is printed
 * first, then each session state change as the main thread takes it, so the
 * lines come in the same order on every run.
 *
 * Exit status 0 when the session was connected and ended without an error
 * and the picture was saved; the last lines printed name the files written.
 * A session that fails says what was tried and why; a session that never
 * drew leaves no picture. Bad arguments end the program with one line on
 * standard error and exit status 2; a value that a profile key does not take
 * is stored as the library stores it, with a warning on standard error.
 */
public final class FrontEnd {
    private final ClientControl control = new ClientControl();
    private final ClientDisplay display = new ClientDisplay();
    private final ClientDevice device = new ClientDevice();
    private final Clipboard clipboard = new Clipboard();
    private final LinkedBlockingQueue<Object> states = new LinkedBlockingQueue<>();
    private final Object lock = new Object();
    private final CountDownLatch firstFrameBuffer = new CountDownLatch(1);
    private BufferedImage image;
    private int damageEvents;
    private int[] cursorInfo;
    private byte[] cursorPointer;
    private byte[] cursorMask;
    private int cursorEvents;

    /** Takes display events for as long as the process runs. */
    private void displayLoop() {
        int[] info = new int[5];
        int[] pixels = new int[0];
        int width = 0;
        int height = 0;
        for (;;) {
            int type = display.getDisplayUpdateEvent(pixels, info);
            if (type == ClientDisplay.NEW_FRAME_BUFFER) {
                width = info[2];
                height = info[3];
                pixels = new int[Math.max(0, width * height)];
                synchronized (lock) {
                    image = new BufferedImage(Math.max(1, width), Math.max(1, height), BufferedImage.TYPE_INT_RGB);
                }
                System.out.println("frame buffer " + width + "x" + height + " id " + info[4]);
                firstFrameBuffer.countDown();
            } else if (type == ClientDisplay.DAMAGE) {
                int x = info[0], y = info[1], w = info[2], h = info[3];
                boolean inside = x >= 0 && y >= 0 && w >= 0 && h >= 0
                    && (long) x + w <= width && (long) y + h <= height;
                if (!inside) {  // the whole frame was copied
                    x = 0;
                    y = 0;
                    w = width;
                    h = height;
                }
                synchronized (lock) {
                    if (image != null && w > 0 && h > 0 && image.getWidth() == width && image.getHeight() == height) {
                        image.setRGB(x, y, w, h, pixels, y * width + x, width);
                    }
                    damageEvents++;
                }
            } else if (type == ClientDisplay.CURSOR) {
                int[] ci = new int[6];
                byte[] p = new byte[512];
                byte[] m = new byte[512];
                if (display.getCursorData(ci, p, m) == 0) {
                    synchronized (lock) {
                        cursorInfo = ci;
                        cursorPointer = p;
                        cursorMask = m;
                        cursorEvents++;
                    }
                }
            }
        }
    }

    private void stateLoop() {
        for (;;) {
            Object change = control.getSessionStateChange();
            states.add(change == null ? "unnamed state" : change);
        }
    }

    private static Thread daemon(String name, Runnable r) {
        Thread t = new Thread(r, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    /** The cursor as an ARGB picture: mask bit set = shown, pointer bit = foreground. */
    static BufferedImage cursorImage(int[] info, byte[] pointer, byte[] mask) {
        int w = info[4], h = info[5], bpr = (w + 7) / 8;
        BufferedImage img = new BufferedImage(Math.max(1, w), Math.max(1, h), BufferedImage.TYPE_INT_ARGB);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                int i = y * bpr + x / 8, bit = 1 << (x % 8);  // bit 0 is the leftmost pixel
                boolean shown = (mask[i] & bit) != 0;
                boolean fg = (pointer[i] & bit) != 0;
                img.setRGB(x, y, shown ? (fg ? info[0] : info[1]) | 0xFF000000 : 0);
            }
        }
        return img;
    }

    static String hex(byte[] b, int n) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < n; i++) s.append(String.format("%02x", b[i] & 0xFF));
        return s.toString();
    }

    /** What a settings dialog shows: the sound devices and the readers. */
    private void listDevices() {
        System.out.println("playback devices: " + Arrays.toString(device.getAudioPlaybackDevices()));
        System.out.println("record devices: " + Arrays.toString(device.getAudioRecordDevices()));
        System.out.println("smart-card readers: " + Arrays.toString(device.getSCList()));
    }

    private void chooseDevices(Map<String, String> opt) {
        if (opt.containsKey("playback")) {
            System.out.println("playback device " + opt.get("playback") + ": "
                + (device.setAudioPlaybackDevice(opt.get("playback")) == 0 ? "chosen" : "refused"));
        }
        if (opt.containsKey("record")) {
            System.out.println("record device " + opt.get("record") + ": "
                + (device.setAudioRecordDevice(opt.get("record")) == 0 ? "chosen" : "refused"));
        }
    }

    /** Volume and mute: the controls take changes once the session runs. */
    private void soundControls(Map<String, String> opt) {
        if (opt.containsKey("volume")) device.setVolume(Integer.parseInt(opt.get("volume")));
        if (opt.containsKey("mute")) device.setAudioMute(Integer.parseInt(opt.get("mute")));
        if (opt.containsKey("volume") || opt.containsKey("mute")) {
            System.out.println("volume " + device.getVolume() + " of " + device.getMaxVolume()
                + (device.getAudioMute() == 1 ? ", muted" : ""));
        }
    }

    private void clipboardLoop() {
        try {
            for (;;) {
                Clipboard.Event e = clipboard.next(Long.MAX_VALUE);
                if (e != null && e.channel() == Clipboard.CHANNEL) {
                    System.out.println("clipboard in: " + new String(e.data(), StandardCharsets.UTF_8));
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void sendClipboard(String text) {
        try {
            byte[] data = text.getBytes(StandardCharsets.UTF_8);
            int n = clipboard.sendWhenConnected(data, 30000);
            System.out.println(n < 0 ? "clipboard out: no clipboard service" : "clipboard out: " + n + " bytes");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void warn(String text) {
        System.err.println("warning: " + text);
    }

    /** Where the library keeps a profile or log of this name. */
    static String userPath(String name) {
        if (name.contains("/")) return name;
        String home = System.getenv("HOME");  // as the library takes it
        return (home == null ? "" : home) + "/.KIRU/" + name;
    }

    /** Warns of the profile's lines whose values their keys do not take. */
    private void checkProfileValues(String path) {
        String text;
        try {
            text = Files.readString(new File(path).toPath(), StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            return;
        }
        int start = text.indexOf("[WEFT]");
        if (start < 0) return;
        String[] lines = text.substring(start).split("\n", -1);
        for (int i = 1; i < lines.length; i++) {
            int eq = lines[i].indexOf('=');
            if (eq <= 0) continue;
            String key = lines[i].substring(0, eq), value = lines[i].substring(eq + 1);
            String why = Keys.problem(key, value);
            if (why != null) {
                warn("profile " + path + " line " + (i + 1) + ": " + key + "=" + value + ": " + key + " " + why
                     + "; the library stores \"" + stored(key) + "\"");
            }
        }
    }

    private String stored(String key) {
        String v = control.getAttribute(key);
        return v == null ? "" : v;
    }

    private boolean loadProfile(Map<String, String> opt) {
        String name = opt.getOrDefault("profile", "zelfront");
        String path = userPath(name);
        control.setProfileName(name);
        if (control.checkProfileExists() != 1) {
            // The front end's own profile is optional; one named on the
            // command line is expected to be there.
            if (opt.containsKey("profile")) warn("profile " + path + " not found or empty; the defaults are used");
            return true;
        }
        if (control.loadProfile() != 0) {
            warn("profile " + path + " did not load (its first line must be [WEFT]); the defaults are used");
            return true;
        }
        checkProfileValues(path);
        return true;
    }

    private int run(Map<String, String> opt, Map<String, String> attrs) throws Exception {
        String lib = new File(opt.get("lib")).getAbsolutePath();
        try {
            System.load(lib);
        } catch (UnsatisfiedLinkError e) {
            System.err.println("front end: cannot load the library " + lib + ": " + e.getMessage());
            return 1;
        }
        if (new ClientHandle().init() == 0) {
            System.out.println("the library did not start");
            return 1;
        }
        loadProfile(opt);
        if (opt.containsKey("log")) control.setLogName(opt.get("log"));
        for (Map.Entry<String, String> a : attrs.entrySet()) {
            String key = a.getKey(), value = a.getValue();
            if (control.setAttribute(key, value) != 0) {
                System.err.println("front end: " + key + " is not a profile key (docs/profile-keys.md lists them)");
                return 1;
            }
            String why = Keys.problem(key, value);
            if (why != null) {
                warn(key + "=" + value + ": " + key + " " + why + "; the library stores \"" + stored(key) + "\""
                     + (key.equals("SessionSize") ? " (a side that is not a number counts as 0, one above "
                        + Keys.SIDE_MAX + " as " + Keys.SIDE_MAX + ")" : ""));
            }
        }
        if ("1".equals(opt.get("devices"))) listDevices();
        chooseDevices(opt);
        if (opt.containsKey("clipboard")) {
            // The channel is made before connecting, so that device
            // redirection offers it to the server from the start.
            System.out.println("clipboard channel: " + (clipboard.open() == 0 ? "made" : "refused"));
            clipboard.startReader();
            daemon("clipboard-in", this::clipboardLoop);
        }
        daemon("display", this::displayLoop);
        daemon("session", this::stateLoop);
        if (control.connect() != 0) {
            System.out.println("a session is already running");
            return 1;
        }
        boolean connected = false;
        boolean failed = false;
        boolean triedTcp = false;
        String server = attrs.get("Server");
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(Long.parseLong(opt.getOrDefault("timeout", "60")));
        // connect() has queued the frame buffer's creation.
        firstFrameBuffer.await(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
        for (;;) {
            long left = deadline - System.nanoTime();
            Object o = left > 0 ? states.poll(left, TimeUnit.NANOSECONDS) : null;
            if (o != null) System.out.println("session: " + o);
            if (o == null) {
                System.out.println("timed out waiting for the session to end");
                failed = true;
                break;
            }
            if (o instanceof SessionErrorEvent e) {
                System.out.println("session failed: " + e.error + " (status " + e.code + ")");
                System.out.println("reason: " + failureReason(e, server, triedTcp));
                failed = true;
                break;
            }
            if (o instanceof SessionStateChangeEvent c) {
                if (c.newState == SessionState.CONNECTINGTCP) triedTcp = true;
                if (c.newState == SessionState.CONNECTED) {
                    connected = true;
                    System.out.println("connected: client " + control.getClientIP() + ", server "
                        + control.getServerIP() + ", security 0x"
                        + Integer.toHexString(control.getConnectionProperties()));
                    // A mouse move and a wheel step go upstream.
                    display.processMouse(0, 10, 10);
                    soundControls(opt);
                    if (opt.containsKey("clipboard")) {
                        String text = opt.get("clipboard");
                        daemon("clipboard-out", () -> sendClipboard(text));
                    }
                } else if (connected && c.newState == SessionState.DISCONNECTED) {
                    break;
                }
            }
        }
        BufferedImage shot;
        int[] ci;
        byte[] cp;
        byte[] cm;
        int damage;
        synchronized (lock) {
            shot = image;
            ci = cursorInfo;
            cp = cursorPointer;
            cm = cursorMask;
            damage = damageEvents;
        }
        control.disconnect();
        if (shot == null) {
            System.out.println("no frame buffer was announced");
            return 1;
        }
        if (!connected || damage == 0) {
            System.out.println("no screenshot: the session never drew");
            return 1;
        }
        File out = new File(opt.getOrDefault("out", "zelfront.png")).getAbsoluteFile();
        ImageIO.write(shot, "png", out);
        System.out.println(damage + " damage events, " + cursorEvents + " cursors");
        if (ci != null) {
            File cur = new File(out.getPath().replaceFirst("\\.png$", "") + "-cursor.png");
            ImageIO.write(cursorImage(ci, cp, cm), "png", cur);
            int bytes = (ci[4] + 7) / 8 * ci[5];
            String json = out.getPath().replaceFirst("\\.png$", "") + "-cursor.json";
            try (PrintWriter w = new PrintWriter(json, StandardCharsets.UTF_8)) {
                w.printf("{\"hot_x\": %d, \"hot_y\": %d, \"width\": %d, \"height\": %d, \"fg\": %d, \"bg\": %d, "
                         + "\"pointer\": \"%s\", \"mask\": \"%s\"}%n",
                         ci[2], ci[3], ci[4], ci[5], ci[0] & 0xFFFFFFFFL, ci[1] & 0xFFFFFFFFL,
                         hex(cp, bytes), hex(cm, bytes));
            }
            System.out.println("cursor: " + cur);
        }
        System.out.println("screenshot: " + out);
        return connected && !failed ? 0 : 1;
    }

    /** What the failed session tried, and why it failed, as far as its changes tell. */
    public static String failureReason(SessionErrorEvent e, String server, boolean triedTcp) {
        boolean search = server == null || server.isEmpty() || server.startsWith("Find automatically");
        String host = search ? "" : server.split(";", -1)[0];
        String port = "TCP port 7009";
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
        if (error.equals("FAILEDSESSION") && e.oldState == SessionState.CONNECTINGTCP) {
            return (search ? "the server found" : host) + " refused the connection on " + port
                + " (no session server there)";
        }
        if (e.code == 15) {  // bad server signature
            return (search ? "the server found" : host) + ": the server's signature did not verify";
        }
        if (error.equals("FAILEDSESSION")) {
            return (search ? "the server found" : host) + " ended the session before granting it";
        }
        return (search ? "the server search" : host + " on " + port) + " failed with " + error;
    }

    static void usageError(String text) {
        System.err.println("front end: " + text);
        System.exit(2);
    }

    static void wholeNumber(Map<String, String> opt, String key, long min, long max) {
        String v = opt.get(key);
        if (v == null) return;
        long n;
        try {
            n = Long.parseLong(v);
        } catch (NumberFormatException e) {
            n = min - 1;
        }
        if (n < min || n > max) {
            usageError("--" + key + " takes a whole number from " + min + " to " + max + ", not \"" + v + "\"");
        }
    }

    public static void main(String[] args) throws Exception {
        Map<String, String> opt = new LinkedHashMap<>();
        Map<String, String> attrs = new LinkedHashMap<>();
        attrs.put("Audio", "false");
        attrs.put("AudioRecord", "false");
        attrs.put("Smartcard", "false");
        attrs.put("Serial", "false");
        attrs.put("Clipboard", "false");
        attrs.put("USB", "false");
        if (args.length % 2 != 0) usageError(args[args.length - 1] + " needs a value");
        for (int i = 0; i + 1 < args.length; i += 2) {
            if (!args[i].startsWith("--")) usageError("\"" + args[i] + "\" is not an option (--NAME VALUE)");
            String k = args[i].replaceFirst("^--", ""), v = args[i + 1];
            switch (k) {
                case "server" -> attrs.put("Server", v);
                case "size" -> attrs.put("SessionSize", v);
                case "clipboard" -> {
                    attrs.put("Clipboard", "true");
                    opt.put(k, v);
                }
                case "set" -> {
                    int eq = v.indexOf('=');
                    if (eq <= 0) usageError("--set takes KEY=VALUE, not \"" + v + "\"");
                    attrs.put(v.substring(0, eq), v.substring(eq + 1));
                }
                default -> opt.put(k, v);
            }
        }
        if (!opt.containsKey("lib") || !attrs.containsKey("Server")) {
            System.err.println("usage: zelfront.FrontEnd --lib libzel.so --server HOST --out FILE.png "
                + "[--profile NAME] [--size WxH] [--log FILE] [--timeout S] [--set KEY=VALUE] [--devices 1] "
                + "[--playback DEVICE] [--record DEVICE] [--volume 0-31] [--mute 0|1] [--clipboard TEXT]");
            System.exit(2);
        }
        wholeNumber(opt, "timeout", 1, 1L << 40);
        wholeNumber(opt, "volume", 0, 31);
        wholeNumber(opt, "mute", 0, 1);
        int status;
        try {
            status = new FrontEnd().run(opt, attrs);
        } catch (IOException e) {
            System.out.println("front end: " + e);
            status = 1;
        }
        System.out.flush();
        // The display and session threads stay blocked in the library.
        System.exit(status);
    }
}
