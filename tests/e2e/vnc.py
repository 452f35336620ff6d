"""A small VNC (RFB 3.8) client for the end-to-end tests: VNC password authentication,
raw framebuffer updates, pointer events.

VNC authentication encrypts the server's 16-byte challenge with DES, the key being the
password (at most 8 characters, padded with zero bytes) with the bits of every byte in
reverse order. Python has no DES of its own and the cryptography package keeps moving its
legacy ciphers, so DES is written out here from its published tables; des_self_check()
compares it with published results before a test relies on it.
"""

import socket
import struct

# ---- DES ----------------------------------------------------------------------------

_PC1 = (57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27,
        19, 11, 3, 60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
        14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4)
_PC2 = (14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20,
        13, 2, 41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46,
        42, 50, 36, 29, 32)
_ROTATIONS = (1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1)
_IP = (58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30,
       22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43,
       35, 27, 19, 11, 3, 61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7)
_FP = (40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54,
       22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3,
       43, 11, 51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25)
_E = (32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
      16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30,
      31, 32, 1)
_P = (16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27,
      3, 9, 19, 13, 30, 6, 22, 11, 4, 25)
# S-boxes: 4 rows of 16, row from the outer bits of the 6-bit group, column from the inner.
_S = (
    (14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
     0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
     4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
     15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13),
    (15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
     3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
     13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9),
    (10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
     13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
     13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
     1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12),
    (7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
     13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
     10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
     3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14),
    (2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
     14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
     4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
     11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3),
    (12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
     10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
     9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
     4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13),
    (4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
     13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
     1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
     6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12),
    (13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
     1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
     7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
     2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11),
)


def _permute(value, table, width):
    """Bits of value (width bits, bit 1 the most significant) in the order of table."""
    out = 0
    for pos in table:
        out = (out << 1) | ((value >> (width - pos)) & 1)
    return out


def _subkeys(key):
    cd = _permute(int.from_bytes(key, "big"), _PC1, 64)
    c, d = cd >> 28, cd & 0xFFFFFFF
    keys = []
    for r in _ROTATIONS:
        c = ((c << r) | (c >> (28 - r))) & 0xFFFFFFF
        d = ((d << r) | (d >> (28 - r))) & 0xFFFFFFF
        keys.append(_permute((c << 28) | d, _PC2, 56))
    return keys


def _feistel(right, subkey):
    x = _permute(right, _E, 32) ^ subkey
    out = 0
    for i in range(8):
        six = (x >> (42 - 6 * i)) & 0x3F
        row = ((six >> 4) & 2) | (six & 1)
        out = (out << 4) | _S[i][row * 16 + ((six >> 1) & 0xF)]
    return _permute(out, _P, 32)


def des_block(key, block, decrypt=False):
    """One 8-byte block through DES with an 8-byte key."""
    if len(key) != 8 or len(block) != 8:
        raise ValueError("DES takes 8-byte keys and blocks")
    keys = _subkeys(key)
    if decrypt:
        keys.reverse()
    lr = _permute(int.from_bytes(block, "big"), _IP, 64)
    left, right = lr >> 32, lr & 0xFFFFFFFF
    for k in keys:
        left, right = right, left ^ _feistel(right, k)
    return _permute((right << 32) | left, _FP, 64).to_bytes(8, "big")


def _mirrored(data):
    return bytes(int(f"{b:08b}"[::-1], 2) for b in data)


def vnc_key(password):
    """The DES key of VNC authentication for a password."""
    raw = password.encode("latin-1")[:8]
    return _mirrored(raw + b"\0" * (8 - len(raw)))


def vnc_response(password, challenge):
    """The answer to a VNC authentication challenge (16 bytes)."""
    key = vnc_key(password)
    return des_block(key, challenge[:8]) + des_block(key, challenge[8:16])


# The fixed key with which vncpasswd obfuscates a password file, as a plain DES key.
_PASSWD_FILE_KEY = _mirrored(bytes((23, 82, 107, 6, 35, 78, 88, 7)))


def password_of_file(data):
    """The password a vncpasswd file (8 bytes) holds."""
    if len(data) < 8:
        raise ValueError(f"a VNC password file has 8 bytes, not {len(data)}")
    return des_block(_PASSWD_FILE_KEY, data[:8], decrypt=True).rstrip(b"\0").decode("latin-1")


def des_self_check():
    """Raises AssertionError unless DES gives the published results."""
    cases = [
        # A worked example of the standard's rounds.
        ("133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"),
        # A test vector of NIST's validation suite.
        ("0e329232ea6d0d73", "8787878787878787", "0000000000000000"),
        # vncpasswd -f of "abcdefgh" (TigerVNC 1.12), with its fixed key.
        (_PASSWD_FILE_KEY.hex(), b"abcdefgh".hex(), "db8ab02565e3b4c2"),
    ]
    for key, plain, cipher in cases:
        got = des_block(bytes.fromhex(key), bytes.fromhex(plain))
        if got.hex() != cipher:
            raise AssertionError(f"DES({key}, {plain}) = {got.hex()}, not {cipher}")
        back = des_block(bytes.fromhex(key), got, decrypt=True)
        if back.hex() != plain:
            raise AssertionError(f"DES decryption of {cipher} gave {back.hex()}")


# ---- RFB ----------------------------------------------------------------------------

SECURITY_NONE, SECURITY_VNC = 1, 2
ENCODING_RAW = 0
MAX_REASON = 4096        # bytes of a refusal reason read at most
MAX_NAME = 4096          # bytes of a desktop name read at most
MAX_SIDE = 8192          # pixels of a framebuffer side accepted at most


class Refused(Exception):
    """The server refused the connection during security; args[0] is its reason."""


class Session:
    """A connection to a VNC server on 127.0.0.1:port, past the security handshake and
    the server's init. Every read waits at most `timeout` seconds."""

    def __init__(self, port, password=None, timeout=20, security=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        try:
            self._handshake(password, security)
        except BaseException:
            self.sock.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def _recv(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(min(n - len(data), 1 << 20))
            if not chunk:
                raise ConnectionError(f"the VNC server closed the connection after "
                                      f"{len(data)} of {n} bytes")
            data += chunk
        return bytes(data)

    def _u8(self):
        return self._recv(1)[0]

    def _u32(self):
        return struct.unpack(">I", self._recv(4))[0]

    def _reason(self):
        n = self._u32()
        if n > MAX_REASON:
            raise ConnectionError(f"a refusal reason of {n} bytes")
        return self._recv(n).decode(errors="replace")

    def _handshake(self, password, security):
        version = self._recv(12)
        if not version.startswith(b"RFB 003."):
            raise ConnectionError(f"not a VNC server: {version!r}")
        if int(version[8:11]) < 8:
            raise ConnectionError(f"the server speaks {version!r}, not RFB 3.8")
        self.sock.sendall(b"RFB 003.008\n")
        count = self._u8()
        if count == 0:
            raise Refused(self._reason())
        self.security_types = list(self._recv(count))
        if security is None:
            security = SECURITY_VNC if password is not None else SECURITY_NONE
        self.sock.sendall(bytes([security]))
        try:
            if security == SECURITY_VNC:
                challenge = self._recv(16)
                self.sock.sendall(vnc_response(password or "", challenge))
            result = self._u32()
        except ConnectionError as e:  # closed instead of a result: refused as well
            raise Refused(f"connection closed during security ({e})")
        if result != 0:
            raise Refused(self._reason())
        self.sock.sendall(b"\x01")  # ClientInit: share the screen with other viewers
        init = self._recv(20)
        self.width, self.height = struct.unpack(">HH", init[:4])
        self.server_format = init[4:20]
        n = self._u32()
        if n > MAX_NAME:
            raise ConnectionError(f"a desktop name of {n} bytes")
        self.name = self._recv(n).decode(errors="replace")
        if not (0 < self.width <= MAX_SIDE and 0 < self.height <= MAX_SIDE):
            raise ConnectionError(f"a framebuffer of {self.width} x {self.height}")
        self.bytes_per_pixel = init[4] // 8

    # Client messages.

    def set_pixel_format(self):
        """32 bits per pixel, true colour, blue in the lowest byte (B, G, R, X in memory)."""
        fmt = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
        self.sock.sendall(b"\x00\x00\x00\x00" + fmt)
        self.bytes_per_pixel = 4

    def set_encodings(self, encodings):
        self.sock.sendall(struct.pack(">BBH", 2, 0, len(encodings)) +
                          b"".join(struct.pack(">i", e) for e in encodings))

    def request_update(self, incremental, x, y, w, h):
        self.sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, x, y, w, h))

    def pointer(self, mask, x, y):
        self.sock.sendall(struct.pack(">BBHH", 5, mask, x, y))

    def click(self, x, y):
        for mask in (0, 1, 0):  # move there, press, release
            self.pointer(mask, x, y)

    # Server messages.

    def read_update(self):
        """Reads server messages up to the next framebuffer update; returns its raw
        rectangles as (x, y, w, h, pixels)."""
        while True:
            kind = self._u8()
            if kind == 0:
                break
            if kind == 1:  # colour map entries: none are used in true colour
                _, _, n = struct.unpack(">BHH", self._recv(5))
                self._recv(6 * n)
            elif kind == 2:  # bell
                pass
            elif kind == 3:  # cut text
                self._recv(3)
                n = self._u32()
                if n > 1 << 20:
                    raise ConnectionError(f"cut text of {n} bytes")
                self._recv(n)
            else:
                raise ConnectionError(f"unknown server message {kind}")
        _, count = struct.unpack(">BH", self._recv(3))
        rects = []
        for _ in range(count):
            x, y, w, h, enc = struct.unpack(">HHHHi", self._recv(12))
            if enc != ENCODING_RAW:
                raise ConnectionError(f"encoding {enc} though only raw was asked for")
            if x + w > self.width or y + h > self.height:
                raise ConnectionError(f"rectangle {w}x{h}+{x}+{y} outside the screen")
            rects.append((x, y, w, h, self._recv(w * h * self.bytes_per_pixel)))
        return rects

    def screenshot(self):
        """The whole screen as a PIL image (after set_pixel_format and raw encoding)."""
        from PIL import Image
        if self.bytes_per_pixel != 4:
            raise ValueError("screenshot() needs set_pixel_format() first")
        stride = self.width * 4
        frame = bytearray(stride * self.height)
        drawn = bytearray(self.width * self.height)  # 1 where a pixel was received
        self.request_update(False, 0, 0, self.width, self.height)
        while True:
            for x, y, w, h, pixels in self.read_update():
                for row in range(h):
                    start = (y + row) * stride + x * 4
                    frame[start:start + w * 4] = pixels[row * w * 4:(row + 1) * w * 4]
                    first = (y + row) * self.width + x
                    drawn[first:first + w] = b"\x01" * w
            if drawn.count(0) == 0:
                break
            # Part of the screen is still missing: ask for all of it again.
            self.request_update(False, 0, 0, self.width, self.height)
        return Image.frombytes("RGB", (self.width, self.height), bytes(frame), "raw", "BGRX")


def open_session(port, password, timeout=20):
    """A session ready for screenshots and clicks: our pixel format, raw encoding."""
    s = Session(port, password, timeout)
    try:
        s.set_pixel_format()
        s.set_encodings([ENCODING_RAW])
    except BaseException:
        s.close()
        raise
    return s


def screenshot(port, password, png=None, timeout=30):
    """The screen through VNC, saved as PNG when a path is given."""
    with open_session(port, password, timeout) as s:
        image = s.screenshot()
    if png is not None:
        image.save(png)
    return image


def click(port, password, x, y, timeout=20):
    """A left click at (x, y); returns once the server has answered an update request
    sent after it, so the server has taken the click."""
    with open_session(port, password, timeout) as s:
        s.click(x, y)
        s.request_update(False, x, y, 1, 1)
        s.read_update()
