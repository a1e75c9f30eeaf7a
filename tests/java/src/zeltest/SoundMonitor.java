package zeltest;

import java.io.IOException;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Records a PulseAudio monitor source with parec (48 kHz, 16-bit stereo) for
 * as long as it is open and keeps the level of every 10 ms of sound with the
 * time it arrived. Levels are medians over spans of such windows, so that a
 * hole left by a starved daemon or recorder does not move them much.
 */
final class SoundMonitor implements AutoCloseable {
    private static final int WINDOW_FRAMES = 480;

    private final Process parec;
    private final Thread reader;
    private final List<long[]> windows = new ArrayList<>();  // {arrival ns, rms}

    SoundMonitor(String source) throws IOException {
        parec = new ProcessBuilder("parec", "--device=" + source, "--format=s16le", "--rate=48000",
                                   "--channels=2", "--raw", "--latency-msec=20")
            .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        reader = new Thread(this::readLoop, "parec");
        reader.start();
    }

    private void readLoop() {
        byte[] buf = new byte[WINDOW_FRAMES * 4];
        try (InputStream in = parec.getInputStream()) {
            for (;;) {
                int got = in.readNBytes(buf, 0, buf.length);
                if (got < buf.length) return;
                double sum = 0;
                for (int i = 0; i < buf.length; i += 2) {
                    int s = (short) ((buf[i] & 0xFF) | (buf[i + 1] << 8));
                    sum += (double) s * s;
                }
                long rms = Math.round(Math.sqrt(sum / (buf.length / 2)));
                synchronized (windows) {
                    windows.add(new long[] {System.nanoTime(), rms});
                }
            }
        } catch (IOException e) {
            // parec went away: no more windows
        }
    }

    /** The median level of the windows that arrived in [from, to); -1 for fewer than 10. */
    double level(long fromNs, long toNs) {
        List<Long> v = new ArrayList<>();
        synchronized (windows) {
            for (long[] w : windows) {
                if (w[0] >= fromNs && w[0] < toNs) v.add(w[1]);
            }
        }
        if (v.size() < 10) return -1;
        v.sort(null);
        return v.get(v.size() / 2);
    }

    /** Waits up to ms for the last 200 ms to reach the level min. */
    boolean waitForLevel(double min, long ms) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        while (System.nanoTime() < end) {
            long now = System.nanoTime();
            if (level(now - TimeUnit.MILLISECONDS.toNanos(200), now) >= min) return true;
            Thread.sleep(50);
        }
        return false;
    }

    /**
     * Waits settleMs for a change to be heard, then measures spanMs of sound.
     * A span in which the recorder delivered almost nothing (a starved host)
     * is measured again, up to three spans in all; -1 if none had sound.
     */
    double measure(long settleMs, long spanMs) throws InterruptedException {
        Thread.sleep(settleMs);
        double v = -1;
        for (int attempt = 0; attempt < 3 && v < 0; attempt++) {
            long from = System.nanoTime();
            Thread.sleep(spanMs);
            v = level(from, System.nanoTime());
        }
        return v;
    }

    @Override
    public void close() {
        parec.destroy();
        try {
            if (!parec.waitFor(10, TimeUnit.SECONDS)) parec.destroyForcibly();
            reader.join(10000);
        } catch (InterruptedException e) {
            parec.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
