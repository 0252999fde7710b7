package kestrova.authlib;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.lang.instrument.Instrumentation;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.zip.ZipEntry;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Points the game's authentication at a Yggdrasil-compatible root:
 * started as {@code -javaagent:<jar>=<root>}, it rewrites the Mojang host
 * constants of every class that loads after it (authentication, session
 * join, has-joined and profile requests then go under the root), and makes
 * the signature key the root publishes in its metadata the one the game
 * checks textures against.
 */
public final class Agent {
    static final String KEY_RESOURCE = "/yggdrasil_session_pubkey.der";
    static final String OUR_KEY_RESOURCE = "/kestrova/yggdrasil_session_pubkey.der";

    private Agent() {}

    public static void premain(String arg, Instrumentation inst) {
        String root = arg == null ? "" : arg.trim();
        while (root.endsWith("/")) root = root.substring(0, root.length() - 1);
        if (root.isEmpty()) {
            log("no authentication root given; the game keeps its own hosts");
            return;
        }
        Map<String, String> hosts = new LinkedHashMap<>();
        hosts.put("https://authserver.mojang.com", root + "/authserver");
        hosts.put("https://sessionserver.mojang.com", root + "/sessionserver");
        hosts.put("https://api.mojang.com", root + "/api");
        hosts.put("https://api.minecraftservices.com", root + "/minecraftservices");
        if (installRootKey(root, inst)) hosts.put(KEY_RESOURCE, OUR_KEY_RESOURCE);
        inst.addTransformer(new HostRewriter(hosts));
        log("authentication root " + root);
    }

    // The root's metadata names its signature key; the game's own key
    // resource is swapped for it through a jar added to the class path.
    private static boolean installRootKey(String root, Instrumentation inst) {
        try {
            String meta = fetch(root + "/");
            Matcher m = Pattern.compile("\"signaturePublickey\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"").matcher(meta);
            if (!m.find()) return false;
            String pem = m.group(1).replace("\\n", "\n").replace("\\/", "/");
            String body = pem.replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", "");
            byte[] der = Base64.getDecoder().decode(body);
            File jar = File.createTempFile("kestrova-authlib-key", ".jar");
            jar.deleteOnExit();
            try (JarOutputStream out = new JarOutputStream(new FileOutputStream(jar))) {
                out.putNextEntry(new ZipEntry(OUR_KEY_RESOURCE.substring(1)));
                out.write(der);
                out.closeEntry();
            }
            inst.appendToSystemClassLoaderSearch(new JarFile(jar));
            return true;
        } catch (Exception | LinkageError e) {
            log("root metadata: " + e);
            return false;
        }
    }

    private static String fetch(String url) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL(url).openConnection();
        c.setConnectTimeout(5000);
        c.setReadTimeout(5000);
        c.setRequestProperty("Accept", "application/json");
        try (InputStream in = c.getInputStream()) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buf = new byte[8192];
            for (int n; (n = in.read(buf)) > 0 && out.size() < (1 << 20); ) out.write(buf, 0, n);
            return new String(out.toByteArray(), StandardCharsets.UTF_8);
        } finally {
            c.disconnect();
        }
    }

    static void log(String s) {
        System.err.println("[authlib-injector] " + s);
    }
}
