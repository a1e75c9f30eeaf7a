package zeltest;

/** Test-only natives: a display record driven by hand and the library's helpers. */
final class Fixture {
    private Fixture() {}

    static void load() {
        loadLibrary();
        System.load(System.getProperty("zel.fixture"));
    }

    /** libzel.so alone, as the front end loads it. */
    static void loadLibrary() {
        System.load(System.getProperty("zel.lib"));
    }

    /** A display with a w x h frame buffer whose pixel (x, y) is base + 1000 y + x. */
    static native long newDisplay(int w, int h, int base);
    static native void deleteDisplay(long display);
    static native void resize(long display, int w, int h, int base);
    static native void dropFrameBuffer(long display);
    static native int frameId(long display);
    static native int queued(long display);
    /** Reports damage and runs the invalidation, as the drawing side does. */
    static native void damage(long display, int x, int y, int w, int h);
    /** Queues an event as it stands. */
    static native void queueEvent(long display, int type, int x, int y, int w, int h, int id);
    /** The display-update copier of the display natives. */
    static native int copy(long display, int[] pixels, int[] info);
    static native void setCursor(long display, int w, int h, int hotX, int hotY, int seed);
    /** The cursor copier of the display natives. */
    static native int cursor(long display, int[] info, byte[] pointer, byte[] mask);

    static native Object stateChange(int oldState, int newState, int error, int code);
    static native Object stateConstant(int value);
    static native Object errorConstant(int value);
    static native boolean failedLookupsAreQuiet();
    static native String roundTrip(String s);
    static native String fromBytes(byte[] utf8);
    /** Queues a clipboard-channel event of the library's own record (after init). */
    static native void pushChannelEvent(int channel, byte[] data);
    /** Makes the volume and mute controls of the library's record writable. */
    static native void setDeviceWritable();

    static int pattern(int base, int x, int y) {
        return base + y * 1000 + x;
    }
}
