package zeltest;

import java.util.Arrays;

/** The cursor copier: fields and planes, sizes it refuses, arrays too small. */
public final class CursorDataTest {
    /** Planes as the fixture makes them: byte i of pointer then mask is seed + i. */
    static byte[] plane(int seed, int offset, int bytes, int arrayLength) {
        byte[] a = new byte[arrayLength];
        Arrays.fill(a, (byte) 0x5A);
        for (int i = 0; i < bytes; i++) a[i] = (byte) (seed + offset + i);
        return a;
    }

    static byte[] untouched(int n) {
        byte[] a = new byte[n];
        Arrays.fill(a, (byte) 0x5A);
        return a;
    }

    /** Takes one cursor with arrays of the given sizes; checks it against the fixture's shape. */
    static void take(long d, String what, int w, int h, int hx, int hy, int seed) {
        int bytes = (w + 7) / 8 * h;
        int[] info = new int[6];
        byte[] pointer = untouched(512), mask = untouched(512);
        Check.eq(what + ": copied", 0, Fixture.cursor(d, info, pointer, mask));
        int fg = 0xFF000000 | (seed & 0xFF) << 16 | 0x8000, bg = 0xFF000000 | 0x0102 << 8 | (seed & 0xFF);
        Check.eq(what + ": info", Arrays.toString(new int[] {fg, bg, hx, hy, w, h}), Arrays.toString(info));
        Check.eq(what + ": pointer", Arrays.toString(plane(seed, 0, bytes, 512)), Arrays.toString(pointer));
        Check.eq(what + ": mask", Arrays.toString(plane(seed, bytes, bytes, 512)), Arrays.toString(mask));
    }

    public static void main(String[] args) {
        Fixture.load();
        long d = Fixture.newDisplay(16, 16, 0);
        int[] info = new int[6];
        byte[] p = new byte[512], m = new byte[512];

        Check.eq("no cursor", -1, Fixture.cursor(d, info, p, m));

        Fixture.setCursor(d, 10, 3, 2, 1, 0x30);
        take(d, "10 x 3 (6 bytes a plane)", 10, 3, 2, 1, 0x30);
        Check.eq("taken off the list", -1, Fixture.cursor(d, info, p, m));

        Fixture.setCursor(d, 64, 64, 63, 0, 0x11);
        take(d, "64 x 64 (512 bytes a plane)", 64, 64, 63, 0, 0x11);

        // Shapes the front end refuses leave the list: the next one is served.
        Fixture.setCursor(d, 65, 10, 0, 0, 1);
        Fixture.setCursor(d, 10, 65, 0, 0, 2);
        Fixture.setCursor(d, 8, 8, 3, 4, 0x40);
        Check.eq("65 x 10 refused", -1, Fixture.cursor(d, info, p, m));
        Check.eq("10 x 65 refused", -1, Fixture.cursor(d, info, p, m));
        take(d, "next shape after refused ones", 8, 8, 3, 4, 0x40);

        // Arrays too small for the shape: nothing written, the shape dropped.
        int[][] infos = {new int[5], new int[6], new int[6], null};
        byte[][] pointers = {new byte[8], new byte[7], new byte[8], new byte[8]};
        byte[][] masks = {new byte[8], new byte[8], new byte[7], new byte[8]};
        for (int i = 0; i < infos.length; i++) {
            Fixture.setCursor(d, 8, 8, 0, 0, 0x50 + i);
            byte[] pp = pointers[i].clone(), mm = masks[i].clone();
            Check.eq("short arrays " + i + ": refused", -1, Fixture.cursor(d, infos[i], pp, mm));
            Check.eq("short arrays " + i + ": pointer untouched", Arrays.toString(pointers[i]), Arrays.toString(pp));
            Check.eq("short arrays " + i + ": mask untouched", Arrays.toString(masks[i]), Arrays.toString(mm));
        }
        Fixture.setCursor(d, 8, 8, 1, 1, 0x60);
        Check.eq("null planes refused", -1, Fixture.cursor(d, info, null, null));
        Check.eq("list empty after refusals", -1, Fixture.cursor(d, info, p, m));
        Fixture.setCursor(d, 9, 2, 1, 1, 0x70);
        take(d, "served again after refusals", 9, 2, 1, 1, 0x70);

        Fixture.deleteDisplay(d);
        Check.done("CursorDataTest");
    }
}
