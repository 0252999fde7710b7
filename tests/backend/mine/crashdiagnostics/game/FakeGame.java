import java.io.File;
import java.io.FileWriter;
import java.lang.reflect.Field;

// Stands in for the game: prints game-like lines and ends the way the
// first argument says.
public class FakeGame {
    public static void main(String[] args) throws Exception {
        String mode = args[0];
        String token = "";
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--accessToken")) token = args[i + 1];
        }
        System.out.println("[12:00:00] [main/INFO]: Setting user: Steve");
        System.out.println("[12:00:00] [main/INFO]: launching with --accessToken " + token);
        System.err.println("[12:00:00] [main/WARN]: header Authorization: Bearer " + token);
        System.out.println("[12:00:01] [Render thread/INFO]: LWJGL Version: 3.3.1 build 7");
        System.out.flush();
        switch (mode) {
            case "crash": {
                Field f = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
                f.setAccessible(true);
                sun.misc.Unsafe u = (sun.misc.Unsafe) f.get(null);
                u.putAddress(0, 0);
                break;
            }
            case "stop":
                System.out.println("[12:00:05] [Server thread/INFO]: Stopping!");
                System.exit(1);
                break;
            case "report": {
                new File("crash-reports").mkdirs();
                try (FileWriter w = new FileWriter("crash-reports/crash-2026-12-17_12.00.05-client.txt")) {
                    w.write("---- Minecraft Crash Report ----\n// Oops.\n\nTime: today\nDescription: Rendering overlay\n\n"
                            + "java.lang.IllegalStateException: token " + token + "\n");
                }
                System.exit(1);
                break;
            }
            case "wait":
                System.out.println("ready");
                System.out.flush();
                Thread.sleep(600_000);
                break;
            default:
                System.exit(2);
        }
    }
}
