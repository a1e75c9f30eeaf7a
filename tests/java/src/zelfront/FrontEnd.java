package zelfront;

import com.mervik.zel.control.ClientControl;
import com.mervik.zel.control.ClientDevice;
import com.mervik.zel.control.ClientDisplay;
import com.mervik.zel.control.ClientHandle;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.NoRouteToHostException;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;
import zelfront.SessionAccount.Cause;
import zelfront.SessionAccount.Kind;

/**
 * A small headless front end: loads libzel.so, sets a profile, connects,
 * mirrors the display updates into a BufferedImage, follows the cursor and
 * saves the picture as a PNG once the session ends. On request it lists the
 * sound devices and smart-card readers, chooses the devices, sets the volume
 * and mute once connected, and exchanges clipboard text with the server.
 *
 * java -Djava.awt.headless=true -cp CLASSES zelfront.FrontEnd --lib PATH/libzel.so
 *     --server 127.0.0.1 [--out shot.png] [--profile NAME] [--size 800x600]
 *     [--log FILE] [--timeout SECONDS] [--set KEY=VALUE ...]
 *     [--devices 0|1] [--playback DEVICE] [--record DEVICE] [--volume 0-31]
 *     [--mute 0|1] [--clipboard TEXT]
 * java -cp CLASSES zelfront.FrontEnd --help    (or -h, anywhere on the line: the usage, exit status 0)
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
 * or time-out and the picture was saved; the last lines printed name the
 * files written. A session that connected, drew and was still running at
 * the time-out leaves its picture and ends with status 1. A redirect to
 * another server is followed (a line "redirect: " says where to and when the
 * library opens its next channel). Otherwise the front end is one-shot: it
 * ends, with a line "reason: ", at the first failed connection, the first
 * channel that ends without a session granted (closed by the server, or an
 * error), a redirect with an address the client cannot use, a redirect to
 * a server that never answers, a redirect back to the server the client is
 * on (when the library's log names where the redirect goes; by address,
 * whatever name the server was given), the third redirect in a row without
 * a grant, or the time-out. SessionAccount keeps that account: the reason
 * comes from the changes of state, the library's log when it keeps one,
 * and, after a failed connection the log does not explain, the front end's
 * own connection to the host. It ends with what the library would do next,
 * left alone: the pause before its next channel is the one the library's
 * log states for that channel; without the log, the front end's copy of
 * the library's pauses (SessionAccount.PAUSES) gives it. A session that
 * connected and never drew leaves no picture. Every argument is checked,
 * and the picture's and the log's folders with them (a log named without a
 * folder goes into HOME/.KIRU, which the library makes when HOME is there),
 * before the library is loaded: a bad one ends the program with one line on standard
 * error and exit status 2; a value that a profile key does not take is
 * stored as the library stores it, with a warning on standard error.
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
        String server = attrs.get("Server");
        long seconds = Long.parseLong(opt.getOrDefault("timeout", "60"));
        SessionAccount account = new SessionAccount(server, seconds, () -> logLines(opt), FrontEnd::probe);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        // connect() has queued the frame buffer's creation.
        firstFrameBuffer.await(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
        while (!account.ended()) {
            long left = deadline - System.nanoTime();
            Object o = left > 0 ? states.poll(left, TimeUnit.NANOSECONDS) : null;
            List<String> lines = o == null ? account.timedOut(System.nanoTime()) : account.take(o, System.nanoTime());
            lines.forEach(System.out::println);
            if (account.grantedNow()) {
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
        if (!account.connected()) return 1;  // the reason says why
        if (shot == null) {
            System.out.println("no frame buffer was announced");
            return 1;
        }
        if (damage == 0) {
            System.out.println("no screenshot: the session never drew");
            return 1;
        }
        File out = new File(opt.getOrDefault("out", DEFAULT_OUT)).getAbsoluteFile();
        try {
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
        } catch (IOException e) {
            // Checked before connecting; the folder may have gone since.
            System.out.println("front end: could not write the picture " + out + " (" + e.getMessage() + ")");
            return 1;
        }
        System.out.println("screenshot: " + out);
        return account.status();
    }

    /** How long the front end's own connection waits, after the library's failed. */
    static final int PROBE_MILLIS = 3000;
    static final String DEFAULT_OUT = "zelfront.png";

    /** The library's log lines, when it keeps one where the front end can read it. */
    static List<String> logLines(Map<String, String> opt) {
        if (!opt.containsKey("log")) return List.of();
        try {
            return Files.readAllLines(new File(userPath(opt.get("log"))).toPath(), StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            return List.of();
        }
    }

    /** The front end's own look: a connection to the host's first address, with a short time-out. */
    static Cause probe(String host) {
        InetAddress a;
        try {
            a = InetAddress.getAllByName(host)[0];
        } catch (UnknownHostException e) {
            return null;
        }
        String to = "the front end's own connection to " + a.getHostAddress() + " port " + SessionAccount.PORT;
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress(a, SessionAccount.PORT), PROBE_MILLIS);
            return new Cause(Kind.ANSWERED, host, a.getHostAddress(), to + " was answered a moment later");
        } catch (IOException e) {
            // Java names the cause by class (ConnectException "Connection
            // refused", NoRouteToHostException) or only by its message
            // (SocketException "Network is unreachable").
            Kind kind = e instanceof SocketTimeoutException ? Kind.NO_ANSWER
                : e instanceof NoRouteToHostException ? Kind.NO_ROUTE
                : SessionAccount.kindOf(e.getMessage());
            String said = e instanceof SocketTimeoutException ? "no answer within " + PROBE_MILLIS / 1000 + " s"
                : e.getClass().getSimpleName() + " \"" + e.getMessage() + "\"";
            return new Cause(kind, host, a.getHostAddress(), to + ": " + said);
        }
    }

    static final String USAGE = "usage: zelfront.FrontEnd --lib PATH/libzel.so --server HOST [--out FILE.png]"
        + " [--profile NAME] [--size WxH] [--log FILE] [--timeout SECONDS] [--set KEY=VALUE ...] [--devices 0|1]"
        + " [--playback DEVICE] [--record DEVICE] [--volume 0-31] [--mute 0|1] [--clipboard TEXT]"
        + " (--lib and --server are required, --server \"\" has the library search; defaults: --out "
        + DEFAULT_OUT + " in the working folder, --profile zelfront, --size the server's, --log the library's"
        + " $HOME/.KIRU/default.log, --timeout 60, --devices 0; --help or -h prints this)";

    static final List<String> OPTIONS = List.of("lib", "server", "out", "profile", "size", "log", "timeout", "set",
                                                "devices", "playback", "record", "volume", "mute", "clipboard");

    /**
     * The command line, read: the front end's options and the profile keys
     * to set, or, where it must not run, what to print on standard output
     * and standard error (null: nothing) and the exit status.
     */
    public record CommandLine(Map<String, String> opt, Map<String, String> attrs, String out, String err, int exit) {
        /** Whether the front end runs with it. */
        public boolean runs() {
            return exit < 0;
        }
    }

    static CommandLine refused(String text) {
        return new CommandLine(Map.of(), Map.of(), null, "front end: " + text, 2);
    }

    /** What is wrong with option --key's value, which must be a whole number from min to max, or null. */
    static String wholeNumber(Map<String, String> opt, String key, long min, long max) {
        String v = opt.get(key);
        if (v == null) return null;
        long n;
        try {
            n = Long.parseLong(v);
        } catch (NumberFormatException e) {
            n = min - 1;
        }
        return n < min || n > max ? "--" + key + " takes a whole number from " + min + " to " + max + ", not \"" + v
            + "\"" : null;
    }

    /** What is wrong with writing FILE for option --NAME, or null: its folder must be there and writable. */
    static String unwritable(String name, File given) {
        File file = given.getAbsoluteFile();
        String what = "--" + name + " " + given + ": ";
        if (file.isDirectory()) return what + "a folder, not a file";
        File dir = file.getParentFile();
        if (dir == null || !dir.exists()) return what + "the folder " + dir + " does not exist";
        if (!dir.isDirectory()) return what + dir + " is not a folder";
        if (!Files.isWritable(dir.toPath())) return what + "the folder " + dir + " is not writable";
        if (file.exists() && !Files.isWritable(file.toPath())) return what + file + " cannot be overwritten";
        return null;
    }

    /**
     * What is wrong with the library's log of this name, or null: a name
     * without a folder goes into HOME/.KIRU, whose last level the library
     * makes when it is missing (HOME itself must be there and writable).
     */
    static String logUnwritable(String name) {
        File file = new File(userPath(name));
        File dir = file.getAbsoluteFile().getParentFile();
        if (name.contains("/") || dir == null || dir.exists()) return unwritable("log", file);
        File home = dir.getParentFile();
        String what = "--log " + name + ": the folder " + dir + " does not exist and the library cannot make it (";
        if (home == null || !home.exists()) return what + home + " does not exist)";
        if (!home.isDirectory()) return what + home + " is not a folder)";
        if (!Files.isWritable(home.toPath())) return what + home + " is not writable)";
        return null;
    }

    /** The option a mistyped one was likely meant to be, or null. */
    static String nearest(String typed) {
        String best = null;
        int bestDistance = 3;  // at most two edits away
        for (String o : OPTIONS) {
            int d = editDistance(typed, o);
            if (d < bestDistance) {
                bestDistance = d;
                best = o;
            }
        }
        return best;
    }

    static int editDistance(String a, String b) {
        int[] row = new int[b.length() + 1];
        for (int j = 0; j <= b.length(); j++) row[j] = j;
        for (int i = 1; i <= a.length(); i++) {
            int diagonal = row[0];
            row[0] = i;
            for (int j = 1; j <= b.length(); j++) {
                int above = row[j];
                row[j] = Math.min(Math.min(row[j] + 1, row[j - 1] + 1),
                                  diagonal + (a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1));
                diagonal = above;
            }
        }
        return row[b.length()];
    }

    /**
     * Reads the command line. Every argument is checked here, before the
     * library is loaded: a mistake ends the program before anything
     * connects.
     */
    public static CommandLine parse(String[] args) {
        Map<String, String> opt = new LinkedHashMap<>();
        Map<String, String> attrs = new LinkedHashMap<>();
        attrs.put("Audio", "false");
        attrs.put("AudioRecord", "false");
        attrs.put("Smartcard", "false");
        attrs.put("Serial", "false");
        attrs.put("Clipboard", "false");
        attrs.put("USB", "false");
        // The usage, asked for anywhere on the line, whatever else is given.
        for (String a : args) {
            if (a.equals("--help") || a.equals("-h")) return new CommandLine(opt, attrs, USAGE, null, 0);
        }
        for (int i = 0; i < args.length; i += 2) {
            if (!args[i].startsWith("--")) return refused("\"" + args[i] + "\" is not an option (--NAME VALUE)");
            String k = args[i].substring(2);
            if (!OPTIONS.contains(k)) {
                String near = nearest(k);
                return refused("unknown option " + args[i] + (near == null ? "" : " (did you mean --" + near + "?)")
                               + "; --help prints the usage");
            }
            if (i + 1 >= args.length) return refused(args[i] + " needs a value");
            String v = args[i + 1];
            switch (k) {
                case "server" -> attrs.put("Server", v);
                case "size" -> attrs.put("SessionSize", v);
                case "clipboard" -> {
                    attrs.put("Clipboard", "true");
                    opt.put(k, v);
                }
                case "set" -> {
                    int eq = v.indexOf('=');
                    if (eq <= 0) return refused("--set takes KEY=VALUE, not \"" + v + "\"");
                    attrs.put(v.substring(0, eq), v.substring(eq + 1));
                }
                default -> opt.put(k, v);
            }
        }
        if (!opt.containsKey("lib") || !attrs.containsKey("Server")) {
            return new CommandLine(opt, attrs, null, "front end: " + (opt.containsKey("lib") ? "--server is required"
                : attrs.containsKey("Server") ? "--lib is required" : "--lib and --server are required")
                + "\n" + USAGE, 2);
        }
        String why = wholeNumber(opt, "timeout", 1, 1L << 40);
        if (why == null) why = wholeNumber(opt, "volume", 0, 31);
        if (why == null) why = wholeNumber(opt, "mute", 0, 1);
        if (why == null) why = wholeNumber(opt, "devices", 0, 1);
        if (why == null) why = unwritable("out", new File(opt.getOrDefault("out", DEFAULT_OUT)));
        if (why == null && opt.containsKey("log")) why = logUnwritable(opt.get("log"));
        if (why != null) return refused(why);
        return new CommandLine(opt, attrs, null, null, -1);
    }

    public static void main(String[] args) throws Exception {
        CommandLine line = parse(args);
        if (line.out() != null) System.out.println(line.out());
        if (line.err() != null) System.err.println(line.err());
        if (!line.runs()) System.exit(line.exit());
        Map<String, String> opt = line.opt();
        Map<String, String> attrs = line.attrs();
        int status;
        try {
            status = new FrontEnd().run(opt, attrs);
        } catch (IOException e) {
            System.out.println("front end: " + e.getMessage());
            status = 1;
        }
        System.out.flush();
        // The display and session threads stay blocked in the library.
        System.exit(status);
    }
}
