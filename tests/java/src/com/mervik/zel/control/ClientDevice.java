package com.mervik.zel.control;

/** Volume and mute, audio device choice and the smart-card reader list. */
public class ClientDevice {
    /** The volume, 0 to getMaxVolume(). */
    public native int getVolume();
    public native int setVolume(int volume);
    public native int getMaxVolume();
    public native int getAudioMute();
    public native void setAudioMute(int mute);

    /** Texts "description,name" of the sound server's sources and sinks. */
    public native String[] getAudioRecordDevices();
    public native String[] getAudioPlaybackDevices();
    /** A text of the lists above, or one starting "Default"; -1 for null. */
    public native int setAudioRecordDevice(String device);
    public native int setAudioPlaybackDevice(String device);

    /** The smart-card readers in use, the last one first, and "AUTOREADER". */
    public native String[] getSCList();
    public native String[] getUSBList();
    public native void refreshUSBList();
}
