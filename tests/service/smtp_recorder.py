#!/usr/bin/env python3
"""A small SMTP server for tests that records what it receives.

Listens on 127.0.0.1 at a free port, prints the port on a line of its own and
serves until it is killed. For every session it writes session-<n>.txt (the
commands received, one a line, the decoded AUTH PLAIN credentials included)
and for every message message-<n>-<k>.eml (the data as received, without the
final dot line) into the output folder. max-sessions.txt holds the largest
number of sessions that were open at once.

  smtp_recorder.py OUTPUT_DIR [--starttls] [--delay-ms N]

--starttls offers STARTTLS and, when a client takes it, records the command
and then breaks the connection, as a server with a broken TLS set-up would.
--delay-ms waits that long before accepting each message.
"""
import base64
import os
import socketserver
import sys
import threading
import time

out_dir = sys.argv[1]
offer_starttls = "--starttls" in sys.argv
delay_ms = 0
if "--delay-ms" in sys.argv:
    delay_ms = int(sys.argv[sys.argv.index("--delay-ms") + 1])

lock = threading.Lock()
state = {"sessions": 0, "open": 0, "max": 0}


def write(name, data):
    path = os.path.join(out_dir, name)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


class Session(socketserver.StreamRequestHandler):
    def send(self, line):
        self.wfile.write(line.encode() + b"\r\n")
        self.wfile.flush()

    def record(self, line):
        self.commands.append(line)
        write("session-%d.txt" % self.number, "\n".join(self.commands).encode("utf-8", "replace") + b"\n")

    def handle(self):
        with lock:
            state["sessions"] += 1
            state["open"] += 1
            state["max"] = max(state["max"], state["open"])
            self.number = state["sessions"]
            write("max-sessions.txt", str(state["max"]).encode())
        self.commands = []
        self.closed = False
        try:
            self.converse()
        finally:
            self.close_session()

    def close_session(self):
        # Counted closed before the QUIT reply goes out: a client that waits
        # for its turn may connect as soon as it has read that reply.
        with lock:
            if not self.closed:
                self.closed = True
                state["open"] -= 1

    def converse(self):
        messages = 0
        self.send("220 recorder ESMTP")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            verb = line.split(" ", 1)[0].upper()
            if verb == "AUTH":
                parts = line.split(" ")
                answer = parts[2] if len(parts) > 2 else None
                if answer is None:
                    self.send("334 ")
                    answer = self.rfile.readline().decode().strip()
                fields = base64.b64decode(answer).split(b"\0")
                self.record("AUTH PLAIN " + b"|".join(fields).decode("utf-8", "replace"))
                self.send("235 2.7.0 Authentication successful")
                continue
            self.record(line)
            if verb in ("EHLO", "HELO"):
                self.send("250-recorder")
                if offer_starttls:
                    self.send("250-STARTTLS")
                self.send("250-AUTH PLAIN")
                self.send("250 SIZE 10000000")
            elif verb == "STARTTLS" and offer_starttls:
                self.send("220 2.0.0 Ready to start TLS")
                self.wfile.write(b"this is not a TLS handshake\r\n")
                self.wfile.flush()
                return
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                self.send("250 2.0.0 OK")
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>")
                data = b""
                while True:
                    chunk = self.rfile.readline()
                    if not chunk or chunk == b".\r\n":
                        break
                    data += chunk
                if delay_ms:
                    time.sleep(delay_ms / 1000.0)
                messages += 1
                write("message-%d-%d.eml" % (self.number, messages), data)
                self.send("250 2.0.0 queued")
            elif verb == "QUIT":
                self.close_session()
                self.send("221 2.0.0 Bye")
                return
            else:
                self.send("502 5.5.2 Command not recognized")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Session)
print(server.server_address[1], flush=True)
server.serve_forever()
