package com.mervik.zel.control;

/** A key pressed or released on the local keyboard while it is captured. */
public class InputKeyEvent {
    public final int scanCode;
    public final int rawCode;
    public final int extended;
    public final int modifiers;
    public final int type;  // 0 press, 1 release

    public InputKeyEvent(int scanCode, int rawCode, int extended, int modifiers, int type) {
        this.scanCode = scanCode;
        this.rawCode = rawCode;
        this.extended = extended;
        this.modifiers = modifiers;
        this.type = type;
    }

    @Override
    public String toString() {
        return "InputKeyEvent[scan=" + scanCode + " raw=" + rawCode + " ext=" + extended
            + " mods=" + modifiers + " type=" + type + "]";
    }
}
