package zeltest;

import java.util.Arrays;

/**
 * The display-update copier: what a damage event copies into the front
 * end's pixel array (whole frame, rows of a rectangle, nothing), and that it
 * never writes past an array or reads past the frame buffer.
 */
public final class DisplayCopyTest {
    static final int W = 8, H = 6, BASE = 0x10000, SENTINEL = -7;

    /** One damage event and what the copier must do with it. */
    record Case(String name, int x, int y, int w, int h, int arrayLength, int result, String copies) {}

    static final Case[] CASES = {
        new Case("whole frame", 0, 0, W, H, W * H, 1, "whole"),
        new Case("past the right edge", 5, 1, 6, 2, W * H, 1, "whole"),
        new Case("past the bottom edge", 0, 4, W, 5, W * H, 1, "whole"),
        new Case("negative x", -2, 1, 4, 2, W * H, 1, "whole"),
        new Case("negative height", 1, 1, 2, -3, W * H, 1, "whole"),
        new Case("32-bit sum overflows", 0x7FFF0000, 0, 0x7FFF0000, 1, W * H, 1, "whole"),
        new Case("interior", 2, 1, 3, 2, W * H, 1, "rect"),
        new Case("interior, array ends at its last pixel", 2, 1, 3, 2, 1 * W + 2 + W + 3, 1, "rect"),
        new Case("bottom-right pixel", W - 1, H - 1, 1, 1, W * H, 1, "rect"),
        new Case("height 0 inside", 2, 2, 3, 0, W * H, 1, "none"),
        new Case("width 0 inside", 2, 2, 0, 3, W * H, 1, "none"),
        new Case("whole frame, array one short", 0, 0, W, H, W * H - 1, -1, "none"),
        new Case("past the edge, array one short", 5, 1, 6, 2, W * H - 1, -1, "none"),
        new Case("interior, array one short", 2, 1, 3, 2, 1 * W + 2 + W + 3 - 1, -1, "none"),
        new Case("interior, empty array", 2, 1, 3, 2, 0, -1, "none"),
    };

    static int[] filled(int n, int v) {
        int[] a = new int[n];
        Arrays.fill(a, v);
        return a;
    }

    /** The array expected after a copy into an array of SENTINELs. */
    static int[] expected(Case c, int base, int width, int height) {
        int[] a = filled(c.arrayLength, SENTINEL);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                boolean in = switch (c.copies) {
                    case "whole" -> true;
                    case "rect" -> x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                    default -> false;
                };
                if (in) a[y * width + x] = Fixture.pattern(base, x, y);
            }
        }
        return a;
    }

    /** A display whose frame-buffer event has already been taken. */
    static long display(int w, int h, int base) {
        long d = Fixture.newDisplay(w, h, base);
        int[] info = new int[5];
        Check.eq("new frame buffer event", 0, Fixture.copy(d, null, info));
        Check.eq("new frame buffer size", ints(w, h, Fixture.frameId(d)), ints(info[2], info[3], info[4]));
        return d;
    }

    static void damageTable() {
        long d = display(W, H, BASE);
        int id = Fixture.frameId(d);
        for (Case c : CASES) {
            Fixture.queueEvent(d, 1, c.x, c.y, c.w, c.h, id);
            int[] pixels = filled(c.arrayLength, SENTINEL);
            int[] info = filled(5, SENTINEL);
            int r = Fixture.copy(d, pixels, info);
            Check.eq(c.name + ": result", c.result, r);
            Check.eq(c.name + ": pixels", Arrays.toString(expected(c, BASE, W, H)), Arrays.toString(pixels));
            int[] wantInfo = c.result == 1 ? new int[] {c.x, c.y, c.w, c.h, id} : filled(5, SENTINEL);
            Check.eq(c.name + ": info", Arrays.toString(wantInfo), Arrays.toString(info));
            Check.eq(c.name + ": event taken", 0, Fixture.queued(d));
        }
        Fixture.deleteDisplay(d);
    }

    static void infoAndNullArrays() {
        long d = display(W, H, BASE);
        int id = Fixture.frameId(d);
        Fixture.queueEvent(d, 1, 0, 0, 2, 2, id);
        Check.eq("info of 4: refused", -1, Fixture.copy(d, new int[W * H], new int[4]));
        Check.eq("info of 6: refused", -1, Fixture.copy(d, new int[W * H], new int[6]));
        Check.eq("null info: refused", -1, Fixture.copy(d, new int[W * H], null));
        Check.eq("refused calls take no event", 1, Fixture.queued(d));
        Check.eq("null pixels: damage taken and dropped", -1, Fixture.copy(d, null, new int[5]));
        Check.eq("null pixels: event gone", 0, Fixture.queued(d));
        Fixture.queueEvent(d, 3, 4, 5, 16, 32, 0);
        int[] info = filled(5, SENTINEL);
        Check.eq("null pixels: cursor event served", 3, Fixture.copy(d, null, info));
        Check.eq("cursor event info", "[4, 5, 16, 32, -7]", Arrays.toString(info));
        Fixture.queueEvent(d, 2, 0, 0, 4, 4, id);
        Check.eq("scaled update not served", -1, Fixture.copy(d, new int[W * H], new int[5]));
        Fixture.queueEvent(d, 9, 0, 0, 4, 4, id);
        Check.eq("unknown type not served", -1, Fixture.copy(d, new int[W * H], new int[5]));
        Fixture.deleteDisplay(d);
    }

    /** Damage drawn through the display record's own path, rows copied. */
    static void realDamagePath() {
        long d = display(W, H, BASE);
        Fixture.damage(d, 1, 1, 2, 2);
        int[] pixels = filled(W * H, SENTINEL);
        int[] info = new int[5];
        Check.eq("drawn damage", 1, Fixture.copy(d, pixels, info));
        Case c = new Case("drawn", 1, 1, 2, 2, W * H, 1, "rect");
        Check.eq("drawn damage rows", Arrays.toString(expected(c, BASE, W, H)), Arrays.toString(pixels));
        Fixture.deleteDisplay(d);
    }

    /**
     * Damage waiting when the frame buffer grows: the front end still has the
     * old size and its array; the copier must not write the larger frame into
     * it, and must not serve damage reported on the old frame buffer.
     */
    static void resize() {
        long d = display(W, H, BASE);
        int oldId = Fixture.frameId(d);
        Fixture.damage(d, 0, 0, W, H);
        Fixture.resize(d, 2 * W, 2 * H, 2 * BASE);
        int newId = Fixture.frameId(d);
        Fixture.damage(d, 0, 0, 2 * W, 2 * H);
        // The release of the old frame buffer, the new one and the damage of
        // the new one, in the order the display record keeps them.
        int[] small = filled(W * H, SENTINEL);
        int[] info = new int[5];
        java.util.List<Integer> results = new java.util.ArrayList<>();
        int[] newSize = null;
        while (Fixture.queued(d) > 0) {
            int r = Fixture.copy(d, small, info);
            results.add(r);
            if (r == 0) newSize = info.clone();
        }
        java.util.Collections.sort(results);
        Check.eq("release, new frame buffer, damage refused", "[-1, -1, 0]", results.toString());
        Check.eq("new size", ints(2 * W, 2 * H, newId), newSize == null ? null : ints(newSize[2], newSize[3], newSize[4]));
        Check.eq("larger frame not copied into the old array", Arrays.toString(filled(W * H, SENTINEL)), Arrays.toString(small));

        // Damage of the old frame buffer still queued after the new one came.
        Fixture.queueEvent(d, 1, 0, 0, W, H, oldId);
        int[] big = filled(4 * W * H, SENTINEL);
        Check.eq("damage of a replaced frame buffer skipped", -1, Fixture.copy(d, big, info));
        Check.eq("skipped damage copies nothing", Arrays.toString(filled(4 * W * H, SENTINEL)), Arrays.toString(big));

        Fixture.queueEvent(d, 1, 0, 0, 2 * W, 2 * H, newId);
        Check.eq("new frame into a new array", 1, Fixture.copy(d, big, info));
        Case c = new Case("grown", 0, 0, 2 * W, 2 * H, 4 * W * H, 1, "whole");
        Check.eq("grown frame copied", Arrays.toString(expected(c, 2 * BASE, 2 * W, 2 * H)), Arrays.toString(big));
        Fixture.deleteDisplay(d);
    }

    static void noFrameBuffer() {
        long d = display(W, H, BASE);
        int id = Fixture.frameId(d);
        Fixture.dropFrameBuffer(d);
        int[] info = new int[5];
        Check.eq("frame buffer dropped event", -1, Fixture.copy(d, new int[W * H], info));
        Fixture.queueEvent(d, 1, 0, 0, W, H, id);
        int[] pixels = filled(W * H, SENTINEL);
        Check.eq("damage without a frame buffer", -1, Fixture.copy(d, pixels, info));
        Check.eq("nothing copied", Arrays.toString(filled(W * H, SENTINEL)), Arrays.toString(pixels));
        Fixture.deleteDisplay(d);
    }

    public static void main(String[] args) {
        Fixture.load();
        damageTable();
        infoAndNullArrays();
        realDamagePath();
        resize();
        noFrameBuffer();
        Check.done("DisplayCopyTest");
    }

    static String ints(int... v) {
        return Arrays.toString(v);
    }
}
