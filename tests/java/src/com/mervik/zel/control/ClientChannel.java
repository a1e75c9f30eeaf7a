package com.mervik.zel.control;

/** Clipboard channels between the front end and a service on the server. */
public class ClientChannel {
    /** Type 1 makes the clipboard channel: 0 made, 1 refused; any other type 0. */
    public native int createChannel(int type);
    /**
     * Sends the first length bytes of data on the channel: length, or -1 when
     * the channel has no connection or the length does not fit the data.
     */
    public native int writeChannelEvent(int channel, int length, byte[] data);
    /**
     * Blocks for the next event of the clipboard channels; info (4 elements)
     * receives {channel, size, 0, 0} for a clipboard event. Null when info is
     * not an array of 4.
     */
    public native byte[] readChannelEvent(int[] info);
}
