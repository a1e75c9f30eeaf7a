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
import java.net.InetSocketAddress;
import java.net.NoRouteToHostException;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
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
 *     --server 127.0.0.1 [--out shot.png] [--profile NAME] [--size 800x600]
 *     [--log FILE] [--timeout SECONDS] [--set KEY=VALUE ...]
 *     [--devices 0|1] [--playback DEVICE] [--record DEVICE] [--volume 0-31]
 *     [--mute 0|1] [--clipboard TEXT]
 * java -cp CLASSES zelfront.FrontEnd --help    (or -h: the usage, exit status 0)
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
 * error), a redirect with an address the client cannot use, a redirect back
 * to the server the client is on (when the library's log names where the
 * redirect goes; by address, whatever name the server was given), the third
 * redirect in a row without a grant, or the time-out. The reason comes from
 * the changes of state, the library's log when it keeps one, and, after a
 * failed connection the log does not explain, the front end's own
 * connection to the host. It ends with what the library would do next, left
 * alone: the pause before its next channel is the one the library's log
 * states for that channel; without the log, the front end's copy of the
 * library's pauses (PAUSES) gives it. A session that connected and never
 * drew leaves no picture. Every argument is checked, and the picture's and
 * the log's folders with them (a log named without a folder goes into
 * HOME/.KIRU, which the library makes when HOME is there), before the
 * library is loaded: a bad one ends the program with one line on standard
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
        boolean connected = false;
        boolean failed = false;
        boolean triedTcp = false;
        String server = attrs.get("Server");
        boolean search = isSearch(server);
        String host = search ? "" : server.split(";", -1)[0];
        // The server the client's channel goes to: the one given, then the
        // one each redirect names, as far as the log tells.
        String current = search ? "" : host;
        Set<String> currentAddresses = addresses(host);
        int ends = 0;      // channels that ended without a grant, as the library's log counts them
        int inARow = 0;    // of those, in a row (a grant starts the count again)
        ChannelEnd lastEnd = null;  // the last such end, while no channel was opened after it
        long lastEndNanos = 0;
        boolean tcpSinceEnd = false;
        String redirectLine = null;  // printed once the library connects on
        List<String> redirectedTo = new ArrayList<>();
        SessionState last = SessionState.UNINITIALIZED;
        String reason = null;
        long seconds = Long.parseLong(opt.getOrDefault("timeout", "60"));
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        // connect() has queued the frame buffer's creation.
        firstFrameBuffer.await(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
        session:
        for (;;) {
            long left = deadline - System.nanoTime();
            Object o = left > 0 ? states.poll(left, TimeUnit.NANOSECONDS) : null;
            if (o == null) {
                System.out.println("timed out waiting for the session to end");
                failed = true;
                String who = search && ends == 0 ? "the server the search found" : current;
                boolean pausing = lastEnd != null && System.nanoTime() - lastEndNanos
                    < TimeUnit.SECONDS.toNanos(lastEnd.pause());
                reason = connected ? "the session had not ended when the time-out of " + seconds + " s (--timeout) ran out"
                    : pausing ? pausingAtTimeout(lastEnd, inARow, seconds)
                    : timeoutReason(who, last, seconds);
                break;
            }
            System.out.println("session: " + o);
            if (!(o instanceof SessionStateChangeEvent c)) continue;
            // A channel that ends before the grant: the library logs it with
            // its pause before the next channel.
            boolean unGranted = !connected && c.oldState == SessionState.DISCONNECTED
                && c.newState != SessionState.DISCONNECTED && c.newState != SessionState.CONNECTED;
            String from = search && ends == 0 ? "the server the search found" : current;
            if (unGranted) {
                ends++;
                inARow++;
                lastEnd = channelEnd(logLines(opt), ends, inARow, c.newState, from);
                lastEndNanos = System.nanoTime();
                tcpSinceEnd = false;
                from = lastEnd.server();
            }
            if (c.newState == SessionState.CONNECTINGTCP) {
                tcpSinceEnd = true;
                if (redirectLine != null) System.out.println(redirectLine);
                redirectLine = null;
            }
            if (c.newState == SessionState.DISCONNECTED) lastEnd = null;  // a new channel
            if (o instanceof SessionErrorEvent e) {
                System.out.println("session failed: " + e.error + " (status " + e.code + ")");
                failed = true;
                if (e.oldState == SessionState.CONNECTINGTCP) {
                    Cause cause = fromLog(logLines(opt));
                    if (cause == null && !current.isEmpty()) cause = probe(current);
                    reason = connectFailure(search ? "the server the search found" : current, cause);
                    break;
                }
                if (e.error == SessionErrorEvent.SessionError.NOSERVER && lastEnd != null && lastEnd.redirect()
                    && !tcpSinceEnd) {
                    // Straight after a redirect, without a TCP connection:
                    // the redirect named no address the client can use.
                    reason = unusableRedirect(lastEnd);
                    break;
                }
                reason = failureReason(e, search ? server : current, triedTcp);
                if (unGranted) {
                    if (e.error == SessionErrorEvent.SessionError.UNKNOWNREQUEST) {
                        String line = lastMatch(logLines(opt), UNKNOWN_LINE);
                        if (line != null) reason += " [the library's log: Unknown request \"" + line + "\"]";
                    }
                    reason += retryAfterError(lastEnd.pause());
                }
                break;
            }
            last = c.newState;
            switch (c.newState) {
                case CONNECTINGTCP -> triedTcp = true;
                case CONNECTED -> {
                    connected = true;
                    inARow = 0;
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
                case DISCONNECTED -> {
                    if (connected) break session;
                }
                case UNINITIALIZED -> {
                    if (unGranted) {
                        failed = true;
                        reason = from + " closed the session channel before granting a session"
                            + channelRetry(lastEnd.pause());
                        break session;
                    }
                }
                case REDIRECTING -> {
                    if (!unGranted) break;
                    if (lastEnd.unusable() != null) {
                        failed = true;
                        reason = unusableRedirect(lastEnd);
                        break session;
                    }
                    String to = lastEnd.target();
                    redirectedTo.add(to == null ? "?" : to);
                    if (to != null && (to.equals(lastEnd.address()) || currentAddresses.contains(to))) {
                        failed = true;
                        reason = from + " redirected the client to itself (" + to + ") without granting a session"
                            + channelRetry(lastEnd.pause());
                        break session;
                    }
                    if (inARow >= REDIRECTS_IN_A_ROW) {
                        failed = true;
                        reason = inARow + " redirects in a row without a session granted, the first from "
                            + (search ? "the server the search found" : host)
                            + (to == null ? "" : " (to " + String.join(", then ", redirectedTo) + ")")
                            + channelRetry(lastEnd.pause());
                        break session;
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
        }
        if (reason != null) System.out.println("reason: " + reason);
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
        if (!connected) return 1;  // the reason says why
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
        return connected && !failed ? 0 : 1;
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
    /** How long the front end's own connection waits, after the library's failed. */
    static final int PROBE_MILLIS = 3000;
    static final String DEFAULT_OUT = "zelfront.png";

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
     * ending in state to, open to the server named from): from the
     * library's line for it when its log has one, else from the front
     * end's copy of the pauses.
     */
    public static ChannelEnd channelEnd(List<String> log, int n, int inARow, SessionState to, String from) {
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
                              to == SessionState.ERROR ? Math.max(pause, ERROR_WAIT) : pause);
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

    /** The same after a channel that ended in an error: the error state's wait comes first. */
    static String retryAfterError(int pause) {
        return "; left alone, the library would open the next channel " + when(pause)
            + " (after its error state's wait) and go on, " + schedule();
    }

    /** A redirect whose address the client cannot use, and what the library does next. */
    static String unusableRedirect(ChannelEnd end) {
        return end.server() + " sent a redirect with an address the client cannot use"
            + (end.unusable() != null ? " (authipa=\"" + end.unusable() + "\")"
               : " (the library's log at LogInfo quotes it)")
            + " without granting a session; left alone, the library would find no server to connect to, search"
            + " again " + when(Math.max(end.pause(), ERROR_WAIT)) + " (after its error state's wait) and go on, " + schedule();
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

    /** The library's log lines, when it keeps one where the front end can read it. */
    static List<String> logLines(Map<String, String> opt) {
        if (!opt.containsKey("log")) return List.of();
        try {
            return Files.readAllLines(new File(userPath(opt.get("log"))).toPath(), StandardCharsets.ISO_8859_1);
        } catch (IOException e) {
            return List.of();
        }
    }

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

    /** The front end's own look: a connection to the host's first address, with a short time-out. */
    static Cause probe(String host) {
        InetAddress a;
        try {
            a = InetAddress.getAllByName(host)[0];
        } catch (UnknownHostException e) {
            return null;
        }
        String to = "the front end's own connection to " + a.getHostAddress() + " port " + PORT;
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress(a, PORT), PROBE_MILLIS);
            return new Cause(Kind.ANSWERED, host, a.getHostAddress(), to + " was answered a moment later");
        } catch (IOException e) {
            // Java names the cause by class (ConnectException "Connection
            // refused", NoRouteToHostException) or only by its message
            // (SocketException "Network is unreachable").
            Kind kind = e instanceof SocketTimeoutException ? Kind.NO_ANSWER
                : e instanceof NoRouteToHostException ? Kind.NO_ROUTE
                : kindOf(e.getMessage());
            String said = e instanceof SocketTimeoutException ? "no answer within " + PROBE_MILLIS / 1000 + " s"
                : e.getClass().getSimpleName() + " \"" + e.getMessage() + "\"";
            return new Cause(kind, host, a.getHostAddress(), to + ": " + said);
        }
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
        if (e.code == 15) {  // bad server signature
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

    static final String USAGE = "usage: zelfront.FrontEnd --lib PATH/libzel.so --server HOST [--out FILE.png]"
        + " [--profile NAME] [--size WxH] [--log FILE] [--timeout SECONDS] [--set KEY=VALUE ...] [--devices 0|1]"
        + " [--playback DEVICE] [--record DEVICE] [--volume 0-31] [--mute 0|1] [--clipboard TEXT]"
        + " (--lib and --server are required, --server \"\" has the library search; defaults: --out "
        + DEFAULT_OUT + " in the working folder, --profile zelfront, --size the server's, --log the library's $HOME/.KIRU/default.log, --timeout 60,"
        + " --devices 0; --help or -h prints this)";

    static final List<String> OPTIONS = List.of("lib", "server", "out", "profile", "size", "log", "timeout", "set",
                                                "devices", "playback", "record", "volume", "mute", "clipboard");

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

    public static void main(String[] args) throws Exception {
        Map<String, String> opt = new LinkedHashMap<>();
        Map<String, String> attrs = new LinkedHashMap<>();
        attrs.put("Audio", "false");
        attrs.put("AudioRecord", "false");
        attrs.put("Smartcard", "false");
        attrs.put("Serial", "false");
        attrs.put("Clipboard", "false");
        attrs.put("USB", "false");
        // Every argument is checked here, before the library is loaded: a
        // mistake ends the program before anything connects.
        for (int i = 0; i < args.length; i += 2) {
            if (args[i].equals("--help") || args[i].equals("-h")) {
                System.out.println(USAGE);
                System.exit(0);
            }
            if (!args[i].startsWith("--")) usageError("\"" + args[i] + "\" is not an option (--NAME VALUE)");
            String k = args[i].substring(2);
            if (!OPTIONS.contains(k)) {
                String near = nearest(k);
                usageError("unknown option " + args[i] + (near == null ? "" : " (did you mean --" + near + "?)")
                           + "; --help prints the usage");
            }
            if (i + 1 >= args.length) usageError(args[i] + " needs a value");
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
                    if (eq <= 0) usageError("--set takes KEY=VALUE, not \"" + v + "\"");
                    attrs.put(v.substring(0, eq), v.substring(eq + 1));
                }
                default -> opt.put(k, v);
            }
        }
        if (!opt.containsKey("lib") || !attrs.containsKey("Server")) {
            System.err.println("front end: " + (opt.containsKey("lib") ? "--server is required"
                : attrs.containsKey("Server") ? "--lib is required" : "--lib and --server are required"));
            System.err.println(USAGE);
            System.exit(2);
        }
        wholeNumber(opt, "timeout", 1, 1L << 40);
        wholeNumber(opt, "volume", 0, 31);
        wholeNumber(opt, "mute", 0, 1);
        wholeNumber(opt, "devices", 0, 1);
        String why = unwritable("out", new File(opt.getOrDefault("out", DEFAULT_OUT)));
        if (why == null && opt.containsKey("log")) why = logUnwritable(opt.get("log"));
        if (why != null) usageError(why);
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
