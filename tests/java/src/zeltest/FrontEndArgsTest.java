package zeltest;

import java.io.File;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import zelfront.FrontEnd;
import zelfront.FrontEnd.CommandLine;

/**
 * The front end's command line, read before the library is loaded: each
 * case's exit status and the one line it prints (frontend_messages.sh runs
 * a few of them as a user does), or the options it runs with.
 */
public final class FrontEndArgsTest {
    static final String[] BASE = {"--lib", "/nonexistent/libzel.so", "--server", "127.0.0.1"};

    static String[] with(String... more) {
        List<String> all = new ArrayList<>(Arrays.asList(BASE));
        all.addAll(Arrays.asList(more));
        return all.toArray(new String[0]);
    }

    /** A case that must be refused with status 2 and this line on standard error. */
    static void refused(String[] args, String line) {
        CommandLine c = FrontEnd.parse(args);
        String what = String.join(" ", args);
        Check.eq(what + ": status", 2, c.exit());
        Check.eq(what + ": standard error", "front end: " + line, c.err());
        Check.eq(what + ": standard output", null, c.out());
    }

    /** A case that runs; returns what it runs with. */
    static CommandLine runs(String... args) {
        CommandLine c = FrontEnd.parse(args);
        String what = String.join(" ", args);
        Check.ok(what + ": should run, not end with " + c.exit() + " (" + c.err() + ")", c.runs());
        Check.eq(what + ": standard error", null, c.err());
        return c;
    }

    public static void main(String[] args) throws Exception {
        File dir = Files.createTempDirectory("zel-args").toFile();
        File aFile = new File(dir, "a_file");
        Files.writeString(aFile.toPath(), "x");
        String out = new File(dir, "shot.png").getPath();

        // The usage, asked for anywhere on the line, whatever else is given.
        String[][] help = {{"--help"}, {"-h"}, {"--ouput", "x", "--help"}, {"--timeout", "0", "-h"}, {"stray", "-h"},
                           {"--lib", "--help"}, with("--out", dir + "/nowhere/x.png", "--set", "x", "--help")};
        for (String[] h : help) {
            CommandLine c = FrontEnd.parse(h);
            String what = String.join(" ", h);
            Check.eq(what + ": status", 0, c.exit());
            Check.ok(what + ": the usage on standard output", String.valueOf(c.out()).startsWith("usage: "));
            Check.eq(what + ": standard error", null, c.err());
        }

        // Whole numbers, at and beyond either end of their range.
        String[][] numbers = {
            {"timeout", "1", "1099511627776", "0", "1099511627777"},
            {"volume", "0", "31", "-1", "32"},
            {"mute", "0", "1", "-1", "2"},
            {"devices", "0", "1", "-1", "2"},
        };
        for (String[] n : numbers) {
            String range = "--" + n[0] + " takes a whole number from " + n[1] + " to " + n[2] + ", not \"";
            for (int i = 1; i <= 2; i++) {
                Check.eq("--" + n[0] + " " + n[i], n[i], runs(with("--out", out, "--" + n[0], n[i])).opt().get(n[0]));
            }
            for (String bad : new String[] {n[3], n[4], "abc", "", "1.5", " 1"}) {
                refused(with("--out", out, "--" + n[0], bad), range + bad + "\"");
            }
        }

        // Mistyped options, words that are not options, a missing value.
        refused(with("--ouput", "x.png"), "unknown option --ouput (did you mean --out?); --help prints the usage");
        refused(with("--voluem", "3"), "unknown option --voluem (did you mean --volume?); --help prints the usage");
        refused(with("--vxxxme", "3"), "unknown option --vxxxme; --help prints the usage");
        refused(with("stray", "word"), "\"stray\" is not an option (--NAME VALUE)");
        refused(with("-x", "1"), "\"-x\" is not an option (--NAME VALUE)");
        refused(with("--size"), "--size needs a value");
        refused(with("--set", "LogInfo"), "--set takes KEY=VALUE, not \"LogInfo\"");
        refused(with("--set", "=true"), "--set takes KEY=VALUE, not \"=true\"");

        // The required options, named with the usage.
        String[][] required = {
            {"--lib and --server are required"},
            {"--server is required", "--lib", "x"},
            {"--lib is required", "--server", "h"},
        };
        for (String[] r : required) {
            CommandLine c = FrontEnd.parse(Arrays.copyOfRange(r, 1, r.length));
            Check.eq(r[0] + ": status", 2, c.exit());
            Check.ok(r[0] + ": " + c.err(), String.valueOf(c.err()).startsWith("front end: " + r[0] + "\nusage: "));
        }

        // Files that cannot be written where --out or --log names them.
        refused(with("--out", dir + "/nowhere/x.png"), "--out " + dir + "/nowhere/x.png: the folder " + dir
                + "/nowhere does not exist");
        refused(with("--out", dir.getPath()), "--out " + dir + ": a folder, not a file");
        refused(with("--out", aFile + "/x.png"), "--out " + aFile + "/x.png: " + aFile + " is not a folder");
        refused(with("--out", out, "--log", "/nonexistent/zel.log"), "--log /nonexistent/zel.log: the folder"
                + " /nonexistent does not exist");
        refused(with("--out", out, "--log", dir.getPath()), "--log " + dir + ": a folder, not a file");

        // What a good line runs with: the keys of --server, --size, --set
        // and --clipboard, the later of two values, and the library's log
        // folder under a HOME that has none yet (the library makes it).
        CommandLine c = runs(with("--out", out, "--out", out, "--size", "640x480", "--set", "LogInfo=true",
                                  "--set", "Empty=", "--set", "A=b=c", "--clipboard", "hello", "--log", "zel.log"));
        Check.eq("keys", Map.ofEntries(Map.entry("Audio", "false"), Map.entry("AudioRecord", "false"),
                                       Map.entry("Smartcard", "false"), Map.entry("Serial", "false"),
                                       Map.entry("Clipboard", "true"), Map.entry("USB", "false"),
                                       Map.entry("Server", "127.0.0.1"), Map.entry("SessionSize", "640x480"),
                                       Map.entry("LogInfo", "true"), Map.entry("Empty", ""), Map.entry("A", "b=c")),
                 c.attrs());
        Check.eq("options", Map.of("lib", "/nonexistent/libzel.so", "out", out, "clipboard", "hello", "log", "zel.log"),
                 c.opt());
        Check.ok("HOME/.KIRU is not made by the front end", !new File(System.getenv("HOME"), ".KIRU").exists());

        Check.done("FrontEndArgsTest");
    }
}
