package com.mervik.zel.control;

/** Starts the library once per process. */
public class ClientHandle {
    /** Nonzero when the library started. */
    public native int init();
}
