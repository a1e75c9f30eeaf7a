package com.mervik.zel.control;

/** Display updates, cursor shapes, keys, mouse and keyboard state. */
public class ClientDisplay {
    /** Event types returned by the display-update calls. */
    public static final int NEW_FRAME_BUFFER = 0;
    public static final int DAMAGE = 1;
    public static final int CURSOR = 3;

    /**
     * Blocks until the display has an event. info has 5 ints; pixels
     * receives the frame buffer's rows (width words a row) for a damage
     * event. Returns the event type, or -1 when nothing was served.
     */
    public native int getDisplayUpdateEvent(int[] pixels, int[] info);
    public native int getMMDisplayUpdateEvent(int[] pixels, int[] info);

    /**
     * info (6 ints): foreground, background, hot spot x, hot spot y, width,
     * height; pointer and mask receive height rows of (width + 7) / 8 bytes,
     * bit 0 of a byte the leftmost pixel. 0 with a cursor, -1 without.
     */
    public native int getCursorData(int[] info, byte[] pointer, byte[] mask);

    public native void processKey(int usage, int modifiers, int locks);
    public native int processMouse(int buttons, int x, int y);
    public native int processMouseWheel(int buttons, int x, int y);
    public native int getLocks();
    public native void syncLocks(int locks);
    public native int getKeyboardCaptured();
    public native void setKeyboardCaptured(int state);
    public native void setMonitors(String layout);
    public native void showMacMenubarAndDock();
    public native void hideMacMenubarAndDock();
}
