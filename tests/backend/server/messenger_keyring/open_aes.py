"""Opens every value of one bucket of a store file with the account key.

Reads the bucket through mdb_dump's output (argv[1]: the dump file), the
key as base64 (argv[2]); prints one line per entry: the key in hex and the
opened JSON, or "FAIL" when the value does not authenticate. With argv[3]
= "swap", each value is tried under the next entry's key instead.
"""
import base64
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def entries(path):
    lines = open(path).read().splitlines()
    data = lines[lines.index("HEADER=END") + 1:]
    data = [l.strip() for l in data if l.startswith(" ")]
    return [(bytes.fromhex(data[i]), bytes.fromhex(data[i + 1])) for i in range(0, len(data), 2)]


def main():
    pairs = entries(sys.argv[1])
    aes = AESGCM(base64.b64decode(sys.argv[2]))
    swap = len(sys.argv) > 3 and sys.argv[3] == "swap"
    for i, (key, value) in enumerate(pairs):
        aad = pairs[(i + 1) % len(pairs)][0] if swap else key
        assert value[0] == 1, "version"
        try:
            plain = aes.decrypt(value[1:13], value[13:], aad)
            print(key.hex(), plain.decode())
        except InvalidTag:
            print(key.hex(), "FAIL")


main()
