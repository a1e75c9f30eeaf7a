package zeltest;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * The device-manager test peer (tests/peer/dm_peer.py) as a child process:
 * one command line in, one answer line out ("ok key=value ..." or "err ...").
 * Every command of the peer is bounded by its own time-out.
 */
final class DmPeer implements AutoCloseable {
    private final Process process;
    private final Writer in;
    private final BufferedReader out;

    DmPeer(String script) throws IOException {
        ProcessBuilder pb = new ProcessBuilder("/usr/bin/python3", script);
        pb.redirectError(ProcessBuilder.Redirect.INHERIT);
        process = pb.start();
        in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String ready = out.readLine();
        if (!"ready".equals(ready)) throw new IOException("dm_peer.py did not start: " + ready);
    }

    static String hex(byte[] b) {
        return HexFormat.of().formatHex(b);
    }

    static String hex(String s) {
        return hex(s.getBytes(StandardCharsets.UTF_8));
    }

    static byte[] unhex(String h) {
        return HexFormat.of().parseHex(h == null ? "" : h);
    }

    /** The answer's words: "status" is ok or err, then its key=value pairs. */
    Map<String, String> cmd(String line) throws IOException {
        in.write(line + "\n");
        in.flush();
        String answer = out.readLine();
        if (answer == null) throw new IOException("dm_peer.py ended at: " + line);
        Map<String, String> m = new HashMap<>();
        String[] words = answer.split(" ");
        m.put("status", words[0]);
        for (int i = 1; i < words.length; i++) {
            int eq = words[i].indexOf('=');
            if (eq > 0) m.put(words[i].substring(0, eq), words[i].substring(eq + 1));
        }
        if (!"ok".equals(words[0])) System.out.println("dm_peer: " + line + " -> " + answer);
        return m;
    }

    boolean ok(String line) throws IOException {
        return "ok".equals(cmd(line).get("status"));
    }

    @Override
    public void close() {
        try {
            in.write("quit\n");
            in.flush();
        } catch (IOException e) {
            // already gone
        }
        try {
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                process.waitFor(10, TimeUnit.SECONDS);
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
