#!/usr/bin/python3
"""A minimal RTSP player over TCP for the benchmark: OPTIONS, DESCRIBE, one
SETUP per media (interleaved 0-1, 2-3, ...), PLAY; then reads interleaved
frames until the end of the stream.

   rtspplay.py URL [--first-only]
Prints one line: "first_packet_ms=<PLAY sent to first media frame>
packets=<n> bytes=<n> end=<eos|bye|idle|closed>". The end is the server's
end-of-stream notice (SET_PARAMETER with End-of-Stream), an RTCP BYE, 5 s
without data, or the connection closing."""
import socket
import sys
import time
from urllib.parse import urlsplit


class Player:
    def __init__(self, url):
        self.url = url
        u = urlsplit(url)
        self.sock = socket.create_connection((u.hostname, u.port or 554))
        self.buf = b""
        self.cseq = 0
        self.session = None

    def read_more(self, timeout=None):
        self.sock.settimeout(timeout)
        data = self.sock.recv(262144)
        if not data:
            raise EOFError
        self.buf += data

    def read_message(self):
        """The next complete item: ('frame', channel, payload) or
        ('text', head, body)."""
        while True:
            if self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) >= 4 + n:
                    item = ("frame", self.buf[1], self.buf[4:4 + n])
                    self.buf = self.buf[4 + n:]
                    return item
            elif self.buf[:1] not in (b"", b"$") and b"\r\n\r\n" in self.buf:
                head, rest = self.buf.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(rest) >= length:
                    self.buf = rest[length:]
                    return ("text", head.decode("latin-1"), rest[:length])
            self.read_more(5)

    def request(self, method, url, headers=()):
        self.cseq += 1
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}", "User-Agent: rtspplay"]
        if self.session:
            lines.append(f"Session: {self.session}")
        lines += list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while True:
            item = self.read_message()
            if item[0] == "text" and item[1].startswith("RTSP/1.0"):
                head, body = item[1], item[2]
                for line in head.split("\r\n"):
                    if line.lower().startswith("session:"):
                        self.session = line.split(":", 1)[1].strip().split(";")[0]
                if " 200 " not in head.split("\r\n")[0]:
                    raise RuntimeError(f"{method}: {head.splitlines()[0]}")
                return head, body


def main():
    url = sys.argv[1]
    first_only = "--first-only" in sys.argv
    p = Player(url)
    p.request("OPTIONS", url)
    head, sdp = p.request("DESCRIBE", url, ["Accept: application/sdp"])
    base = url + "/"
    for line in head.split("\r\n"):
        if line.lower().startswith("content-base:"):
            base = line.split(":", 1)[1].strip()
    controls = [l[len("a=control:"):] for l in sdp.decode().split("\r\n")
                if l.startswith("a=control:") and l != "a=control:*"]
    for i, c in enumerate(controls):
        track = c if c.startswith("rtsp://") else base.rstrip("/") + "/" + c
        p.request("SETUP", track,
                  [f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}"])
    p.cseq += 1
    sent = time.monotonic()
    p.sock.sendall((f"PLAY {url} RTSP/1.0\r\nCSeq: {p.cseq}\r\nSession: {p.session}\r\n"
                    "Range: npt=0.000-\r\n\r\n").encode())
    first = None
    packets = size = 0
    end = "closed"
    try:
        while True:
            try:
                item = p.read_message()
            except socket.timeout:
                end = "idle"
                break
            if item[0] == "frame":
                if item[1] % 2 == 1:
                    if len(item[2]) > 1 and item[2][1] == 203:
                        end = "bye"
                        break
                    continue
                if first is None:
                    first = (time.monotonic() - sent) * 1000
                    if first_only:
                        end = "first"
                        break
                packets += 1
                size += len(item[2])
            elif "End-of-Stream" in item[1]:
                end = "eos"
                break
    except EOFError:
        pass
    print(f"first_packet_ms={first if first is not None else -1:.2f} packets={packets} "
          f"bytes={size} end={end}", flush=True)
    p.sock.close()


if __name__ == "__main__":
    main()
