package zelfront;

import com.mervik.zel.control.ClientChannel;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The front end's clipboard: the clipboard channel of device redirection.
 * What the server sends arrives on a reader thread of its own (the library
 * blocks it until an event comes) and waits in a queue; what the user copies
 * is sent as one event.
 */
public final class Clipboard {
    /** The channel type and number of the clipboard. */
    public static final int CHANNEL = 1;

    /** One event as the library handed it on: its channel, size and data. */
    public record Event(int channel, int size, byte[] data) {}

    private final ClientChannel channel = new ClientChannel();
    private final LinkedBlockingQueue<Event> incoming = new LinkedBlockingQueue<>();
    private Thread reader;

    /** Makes the clipboard channel: 0 made, 1 when it was there already. */
    public int open() {
        return channel.createChannel(CHANNEL);
    }

    /** Starts taking the server's clipboard events (once). */
    public synchronized void startReader() {
        if (reader != null) return;
        reader = new Thread(this::readLoop, "clipboard");
        // The library keeps it blocked until the next event: it ends with
        // the process.
        reader.setDaemon(true);
        reader.start();
    }

    private void readLoop() {
        for (;;) {
            int[] info = {0, -1, 0, 0};
            byte[] data = channel.readChannelEvent(info);
            if (data != null) incoming.add(new Event(info[0], info[1], data));
        }
    }

    /** The next event from the server, or null after ms milliseconds. */
    public Event next(long ms) throws InterruptedException {
        return incoming.poll(ms, TimeUnit.MILLISECONDS);
    }

    /** Sends data whole: its length, or -1 while the channel has no connection. */
    public int send(byte[] data) {
        return channel.writeChannelEvent(CHANNEL, data.length, data);
    }

    /**
     * Sends data once the server's clipboard service has connected, trying
     * every 100 ms for at most ms milliseconds: the result of the last try.
     */
    public int sendWhenConnected(byte[] data, long ms) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        for (;;) {
            int n = send(data);
            if (n >= 0 || System.nanoTime() >= end) return n;
            Thread.sleep(100);
        }
    }
}
