package zeltest;

import com.mervik.zel.control.ClientChannel;
import com.mervik.zel.control.ClientDevice;
import com.mervik.zel.control.ClientHandle;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;

/**
 * The device and channel natives against the test sound server's null sinks:
 * device lists and choice, volume and mute, the reader list, and clipboard
 * channel events (queued by the fixture as the device manager does); short
 * arrays and bad lengths are refused without touching the arrays.
 */
public final class DeviceTest {
    static final String SINK_A = "Test sink A, left,zel_sink_a";
    static final String SINK_B = "Test sink B,zel_sink_b";

    static void audio(ClientDevice d) {
        List<String> sinks = Arrays.asList(d.getAudioPlaybackDevices());
        Check.ok("sinks listed: " + sinks, sinks.contains(SINK_A) && sinks.contains(SINK_B));
        List<String> sources = Arrays.asList(d.getAudioRecordDevices());
        Check.ok("monitor sources listed: " + sources,
                 sources.stream().anyMatch(s -> s.endsWith(",zel_sink_b.monitor")));
        Check.eq("null playback device", -1, d.setAudioPlaybackDevice(null));
        Check.eq("null record device", -1, d.setAudioRecordDevice(null));
        Check.eq("empty playback device", -1, d.setAudioPlaybackDevice(""));
        // The description holds a comma: the name is what follows the last one.
        Check.eq("playback device chosen", 0, d.setAudioPlaybackDevice(SINK_A));
        Check.eq("record device chosen", 0, d.setAudioRecordDevice("Default"));

        Check.eq("max volume", 31, d.getMaxVolume());
        // Read-only until the server allows changes: nothing moves.
        int before = d.getVolume();
        d.setVolume(before == 3 ? 4 : 3);
        d.setAudioMute(1);
        Check.eq("read-only volume kept", before, d.getVolume());
        Check.eq("read-only mute kept", 0, d.getAudioMute());
        Fixture.setDeviceWritable();
        int[][] volumes = {{7, 7}, {31, 31}, {40, 31}, {-3, 0}, {20, 20}};
        for (int[] v : volumes) {
            d.setVolume(v[0]);
            Check.eq("volume after " + v[0], v[1], d.getVolume());
        }
        d.setAudioMute(1);
        Check.eq("muted", 1, d.getAudioMute());
        d.setAudioMute(0);
        Check.eq("unmuted", 0, d.getAudioMute());
    }

    static void readers(ClientDevice d) {
        String[] readers = d.getSCList();
        Check.ok("reader list ends with AUTOREADER: " + Arrays.toString(readers),
                 readers.length >= 1 && readers[readers.length - 1].equals("AUTOREADER"));
        Check.eq("no USB devices", 0, d.getUSBList().length);
        d.refreshUSBList();
    }

    static void channel(ClientChannel c) {
        Check.eq("other type refused", 0, c.createChannel(2));
        Check.eq("clipboard made", 0, c.createChannel(1));
        Check.eq("clipboard already there", 1, c.createChannel(1));

        byte[] four = {1, 2, 3, 4};
        Check.eq("length past the array", -1, c.writeChannelEvent(1, 5, four));
        Check.eq("negative length", -1, c.writeChannelEvent(1, -1, four));
        Check.eq("huge length", -1, c.writeChannelEvent(1, Integer.MAX_VALUE, four));
        Check.eq("null data", -1, c.writeChannelEvent(1, 1, null));
        Check.eq("bad channel", -1, c.writeChannelEvent(99, 4, four));
        Check.eq("no connection yet", -1, c.writeChannelEvent(1, 4, four));

        Check.eq("null info", null, c.readChannelEvent(null));
        Check.eq("short info", null, c.readChannelEvent(new int[3]));
        Check.eq("long info", null, c.readChannelEvent(new int[5]));

        // Another channel's event: zeroed data of its size, info untouched.
        Fixture.pushChannelEvent(2, new byte[] {9, 9, 9});
        int[] info = {-7, -7, -7, -7};
        byte[] other = c.readChannelEvent(info);
        Check.ok("other channel's data zeroed", Arrays.equals(new byte[3], other));
        Check.ok("info untouched", Arrays.equals(new int[] {-7, -7, -7, -7}, info));

        byte[] clip = "clip\u00e9".getBytes(StandardCharsets.UTF_8);
        Fixture.pushChannelEvent(1, clip);
        byte[] got = c.readChannelEvent(info);
        Check.ok("clipboard data", Arrays.equals(clip, got));
        Check.ok("clipboard info", Arrays.equals(new int[] {1, clip.length, 0, 0}, info));

        Fixture.pushChannelEvent(1, new byte[0]);
        Check.eq("empty event", 0, c.readChannelEvent(info).length);
        Check.ok("empty event info", Arrays.equals(new int[] {1, 0, 0, 0}, info));
    }

    public static void main(String[] args) {
        Fixture.load();
        Check.eq("init", 1, new ClientHandle().init());
        ClientDevice d = new ClientDevice();
        audio(d);
        readers(d);
        channel(new ClientChannel());
        Check.done("DeviceTest");
    }
}
