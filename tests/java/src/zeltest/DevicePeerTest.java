package zeltest;

import com.mervik.zel.control.ClientChannel;
import com.mervik.zel.control.ClientControl;
import com.mervik.zel.control.ClientDevice;
import com.mervik.zel.control.ClientHandle;
import com.mervik.zel.control.SessionStateChangeEvent;
import com.mervik.zel.control.SessionStateChangeEvent.SessionState;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import zelfront.Clipboard;

/**
 * The device and channel classes in a real session, as the front end uses
 * them, beside the real daemons: pcscd with the virtual readers, a private
 * PulseAudio daemon, the test session server (which streams a tone once its
 * drawing is done) and the device-manager peer.
 *   - The reader list names the virtual readers, the last one first.
 *   - Volume and mute set from Java change what the sink's monitor hears.
 *   - Clipboard data from the server's clipboard service arrives through
 *     readChannelEvent on channel 1 with its length; data written from Java
 *     reaches the service whole, or as the prefix asked for; refused lengths
 *     send nothing.
 *
 * Run inside tests/tools/with-pcscd.sh, tests/tools/with-pulse.sh and
 * tests/java/with_peer.sh --render-script basic --audio-seconds 10 --hold 4; the
 * argument is tests/peer/dm_peer.py.
 */
public final class DevicePeerTest {
    static final String READER0 = "Virtual PCD 00 00";
    static final String READER1 = "Virtual PCD 00 01";
    static final int TO_CLIENT = 0x4003;
    static final int TO_SERVER = 0x4004;

    static void readers(ClientDevice d) throws InterruptedException {
        // The smart-card monitor lists pcscd's readers on its own thread.
        String[] want = {READER1, READER0, "AUTOREADER"};
        String[] got = d.getSCList();
        for (int i = 0; i < 150 && !Arrays.equals(want, got); i++) {
            Thread.sleep(100);
            got = d.getSCList();
        }
        Check.ok("reader list " + Arrays.toString(got), Arrays.equals(want, got));
    }

    static void sound(ClientDevice d, SoundMonitor m) throws InterruptedException {
        // The controls take changes once the session has applied the settings.
        d.setVolume(31);
        Check.eq("full volume", 31, d.getVolume());
        if (!m.waitForLevel(1500, 30000)) {
            Check.ok("the server's tone is heard on the monitor", false);
            return;
        }
        double loud = m.measure(300, 800);
        d.setVolume(7);
        Check.eq("low volume", 7, d.getVolume());
        double low = m.measure(600, 800);
        d.setAudioMute(1);
        Check.eq("muted", 1, d.getAudioMute());
        double muted = m.measure(600, 800);
        d.setAudioMute(0);
        Check.eq("unmuted", 0, d.getAudioMute());
        double back = m.measure(600, 800);
        System.out.printf("levels: volume 31 %.0f, volume 7 %.0f, muted %.0f, unmuted %.0f%n", loud, low, muted, back);
        // A 16,000 tone: about 11,300 at full volume; 7 of 31 is 21/93 of it.
        Check.ok("full volume is loud", loud > 4000);
        Check.ok("volume 7 lowers the level to about 21/93", low > 0.12 * loud && low < 0.40 * loud);
        Check.ok("muted: silence", muted >= 0 && muted < 0.03 * loud);
        // The tone still played while muted: it comes back at volume 7.
        Check.ok("unmuted: heard again at the low volume", back > 0.6 * low && back < 1.6 * low);
    }

    static void clipboard(DmPeer dm, Clipboard clip) throws Exception {
        Check.ok("device manager reached", dm.ok("connected timeout=15"));
        Check.ok("beat", dm.ok("send hex=" + DmPeer.hex("beat t=100\n")));
        Map<String, String> dev = dm.cmd("lines word=device timeout=15 match=" + DmPeer.hex("bus=clipboard"));
        Check.eq("clipboard channel announced", "1", dev.get("n"));
        byte[] six = "abcdef".getBytes(StandardCharsets.UTF_8);
        Check.eq("no clipboard service yet", -1, clip.send(six));

        // The server's clipboard service owns the channel: the client connects to it.
        String port = dm.cmd("svc_listen").get("port");
        Check.ok("allocate", dm.ok("send hex="
            + DmPeer.hex("allocate bus=clipboard addr=1 owner=127.0.0.1:" + port + " lease=none rddver=2\n")));
        Map<String, String> acc = dm.cmd("svc_accept port=" + port + " timeout=15");
        if (!"ok".equals(acc.get("status"))) {
            Check.ok("clipboard service reached", false);
            return;
        }
        String id = acc.get("id");

        // Server to client: channel 1, the size and the bytes.
        byte[] copied = "copied on the server \u00e9\u20ac".getBytes(StandardCharsets.UTF_8);
        Check.ok("server sends", dm.ok("pkt_send id=" + id + " cmd=" + TO_CLIENT + " addr=1 payload=" + DmPeer.hex(copied)));
        Clipboard.Event e = clip.next(10000);
        if (e == null) {
            Check.ok("clipboard event arrives", false);
        } else {
            Check.eq("event channel", 1, e.channel());
            Check.eq("event size", copied.length, e.size());
            Check.ok("event data", Arrays.equals(copied, e.data()));
        }

        // Client to server: a text larger than one write of the stream.
        byte[] big = new byte[5000];
        for (int i = 0; i < big.length; i++) big[i] = (byte) ('a' + i % 26);
        Check.eq("sent whole", big.length, clip.sendWhenConnected(big, 10000));
        expectPacket(dm, id, big);

        // The length asked for, not the array's, goes out.
        ClientChannel raw = new ClientChannel();
        Check.eq("prefix sent", 3, raw.writeChannelEvent(1, 3, six));
        expectPacket(dm, id, Arrays.copyOf(six, 3));
        // Refused lengths send nothing, also with the service connected.
        Check.eq("length past the array", -1, raw.writeChannelEvent(1, 7, six));
        Check.eq("negative length", -1, raw.writeChannelEvent(1, -1, six));
        Check.eq("null data", -1, raw.writeChannelEvent(1, 1, null));
        Check.eq("nothing more reached the service", "none", firstKey(dm.cmd("pkt_recv id=" + id + " timeout=1")));
    }

    static String firstKey(Map<String, String> m) {
        return m.containsKey("none") || !m.containsKey("cmd") ? "none" : "cmd=" + m.get("cmd");
    }

    static void expectPacket(DmPeer dm, String id, byte[] data) throws Exception {
        Map<String, String> p = dm.cmd("pkt_recv id=" + id + " timeout=10");
        Check.eq("packet to the service", String.valueOf(TO_SERVER), p.get("cmd"));
        Check.eq("packet channel", "1", p.get("addr"));
        Check.ok("packet data of " + data.length + " bytes", Arrays.equals(data, DmPeer.unhex(p.get("payload"))));
    }

    public static void main(String[] args) throws Exception {
        Fixture.loadLibrary();
        Check.eq("init", 1, new ClientHandle().init());
        ClientDevice device = new ClientDevice();
        readers(device);

        ClientControl control = new ClientControl();
        Sessions.configure(control, "devicepeer", new String[][] {
            {"Server", "127.0.0.1"}, {"SessionSize", "160x120"}, {"Audio", "true"}, {"AudioRecord", "false"},
            {"Smartcard", "true"}, {"Serial", "false"}, {"Clipboard", "true"}, {"USB", "false"}});
        LinkedBlockingQueue<Object> states = Sessions.follow(control);

        try (DmPeer dm = new DmPeer(args[0]); SoundMonitor monitor = new SoundMonitor("zel_sink_a.monitor")) {
            Check.ok("device manager up", dm.ok("start"));
            Clipboard clip = new Clipboard();
            Check.eq("clipboard channel made", 0, clip.open());
            clip.startReader();
            Check.eq("connect", 0, control.connect());
            if (waitFor(states, SessionState.CONNECTED, 30)) {
                // The clipboard goes on beside the sound, as in a front end;
                // the sound has to be measured while the tone plays.
                Thread clipboard = new Thread(() -> {
                    try {
                        clipboard(dm, clip);
                    } catch (Exception e) {
                        Check.ok("clipboard exchange: " + e, false);
                    }
                }, "clipboard-test");
                clipboard.start();
                sound(device, monitor);
                clipboard.join(120000);
                Check.ok("clipboard exchange ended", !clipboard.isAlive());
                Check.ok("the server ends the session", waitFor(states, SessionState.DISCONNECTED, 60));
            } else {
                Check.ok("connected", false);
            }
            control.disconnect();
        }
        Check.done("DevicePeerTest");
    }

    static boolean waitFor(LinkedBlockingQueue<Object> states, SessionState want, int seconds)
            throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        for (;;) {
            long left = end - System.nanoTime();
            Object o = left > 0 ? states.poll(left, TimeUnit.NANOSECONDS) : null;
            if (o == null) return false;
            System.out.println("session: " + o);
            if (o instanceof SessionStateChangeEvent c && c.newState == want) return true;
        }
    }
}
