package kestrova.authlib;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.lang.instrument.ClassFileTransformer;
import java.nio.charset.StandardCharsets;
import java.security.ProtectionDomain;
import java.util.Map;

/**
 * Replaces text prefixes in the UTF-8 entries of a class's constant pool.
 * Nothing else of the class changes, so no frame or offset needs to be
 * recomputed: only the pool's string bytes and their lengths differ.
 */
final class HostRewriter implements ClassFileTransformer {
    private final Map<String, String> prefixes;
    private final byte[][] needles;

    HostRewriter(Map<String, String> prefixes) {
        this.prefixes = prefixes;
        needles = new byte[prefixes.size()][];
        int i = 0;
        for (String from : prefixes.keySet()) needles[i++] = from.getBytes(StandardCharsets.UTF_8);
    }

    @Override
    public byte[] transform(ClassLoader loader, String name, Class<?> redefined, ProtectionDomain pd, byte[] bytes) {
        if (name == null || name.startsWith("java/") || name.startsWith("jdk/") || name.startsWith("sun/")
                || name.startsWith("kestrova/authlib/")) return null;
        if (!mentionsAny(bytes)) return null;
        try {
            return rewrite(bytes);
        } catch (IOException | RuntimeException e) {
            Agent.log("left " + name + " as it is: " + e);
            return null;
        }
    }

    // Most classes hold none of the texts; they are passed over cheaply.
    private boolean mentionsAny(byte[] b) {
        for (byte[] n : needles) {
            outer:
            for (int i = 0; i + n.length <= b.length; i++) {
                for (int j = 0; j < n.length; j++) if (b[i + j] != n[j]) continue outer;
                return true;
            }
        }
        return false;
    }

    byte[] rewrite(byte[] bytes) throws IOException {
        DataInputStream in = new DataInputStream(new ByteArrayInputStream(bytes));
        ByteArrayOutputStream buf = new ByteArrayOutputStream(bytes.length + 256);
        DataOutputStream out = new DataOutputStream(buf);
        out.writeInt(in.readInt());
        out.writeShort(in.readUnsignedShort());
        out.writeShort(in.readUnsignedShort());
        int count = in.readUnsignedShort();
        out.writeShort(count);
        boolean changed = false;
        for (int i = 1; i < count; i++) {
            int tag = in.readUnsignedByte();
            out.writeByte(tag);
            switch (tag) {
                case 1: {
                    String s = in.readUTF();
                    String r = replace(s);
                    changed |= !r.equals(s);
                    out.writeUTF(r);
                    break;
                }
                case 3: case 4: copy(in, out, 4); break;
                case 5: case 6: copy(in, out, 8); i++; break;
                case 7: case 8: case 16: case 19: case 20: copy(in, out, 2); break;
                case 9: case 10: case 11: case 12: case 17: case 18: copy(in, out, 4); break;
                case 15: copy(in, out, 3); break;
                default: throw new IOException("constant pool tag " + tag);
            }
        }
        if (!changed) return null;
        copy(in, out, in.available());
        out.flush();
        return buf.toByteArray();
    }

    private String replace(String s) {
        for (Map.Entry<String, String> e : prefixes.entrySet())
            if (s.startsWith(e.getKey())) return e.getValue() + s.substring(e.getKey().length());
        return s;
    }

    private static void copy(DataInputStream in, DataOutputStream out, int n) throws IOException {
        byte[] b = new byte[n];
        in.readFully(b);
        out.write(b);
    }
}
