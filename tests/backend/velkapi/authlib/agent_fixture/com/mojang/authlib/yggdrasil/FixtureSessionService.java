package com.mojang.authlib.yggdrasil;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import java.util.Base64;

// Stands in for the game's session service: Mojang's URL constants, the
// join and has-joined requests, and the texture signature check against
// the bundled key resource. Arguments: a texture value and its signature.
public class FixtureSessionService {
    static final String BASE = "https://sessionserver.mojang.com/session/minecraft/";
    static final String JOIN = BASE + "join";
    static final String HAS_JOINED = "https://sessionserver.mojang.com/session/minecraft/hasJoined";

    public static void main(String[] args) throws Exception {
        System.out.println("join " + call("POST", JOIN, "{\"accessToken\":\"tok\",\"serverId\":\"srv\"}"));
        System.out.println("hasJoined " + call("GET", HAS_JOINED + "?username=abc&serverId=srv", null));
        InputStream in = FixtureSessionService.class.getResourceAsStream("/yggdrasil_session_pubkey.der");
        if (in == null) {
            System.out.println("no key");
            return;
        }
        ByteArrayOutputStream der = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        for (int n; (n = in.read(buf)) > 0; ) der.write(buf, 0, n);
        PublicKey key = KeyFactory.getInstance("RSA").generatePublic(new X509EncodedKeySpec(der.toByteArray()));
        Signature sig = Signature.getInstance("SHA1withRSA");
        sig.initVerify(key);
        sig.update(args[0].getBytes(StandardCharsets.US_ASCII));
        System.out.println(sig.verify(Base64.getDecoder().decode(args[1])) ? "signature ok" : "signature bad");
    }

    static int call(String method, String url, String body) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL(url).openConnection();
        c.setRequestMethod(method);
        if (body != null) {
            c.setDoOutput(true);
            c.setRequestProperty("Content-Type", "application/json");
            try (OutputStream out = c.getOutputStream()) {
                out.write(body.getBytes(StandardCharsets.UTF_8));
            }
        }
        return c.getResponseCode();
    }
}
