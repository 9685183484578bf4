#!/usr/bin/python3
"""An SMTP server for tests that records what it receives: aiosmtpd's.

Listens on 127.0.0.1 at a free port, prints the port on a line of its own and
serves until it is killed. Into the output folder it writes, for the n-th
message accepted, message-<n>/ with the files
  from      the envelope sender
  to        the envelope recipients, one a line
  tls       "yes" when the session had switched to TLS, else "no"
  subject   the Subject header, decoded
  body      the text of the message's text/plain part, decoded
  raw       the data as received;
for the n-th login attempt login-<n>.txt ("<mechanism> <login> <password>
accepted|refused"), and in max-sessions.txt the largest number of sessions
that were open at once.

  smtp_recorder.py OUTPUT_DIR [--tls CERT KEY] [--login USER PASSWORD]
                   [--mechanism LOGIN|PLAIN] [--refuse-rcpt ADDRESS]
                   [--delay-ms N]

--tls offers STARTTLS with that certificate and key and offers AUTH only
after it; without it AUTH is offered on the plain connection. --login sets
the one account accepted (without it every login is refused). --mechanism
offers only that AUTH mechanism. --refuse-rcpt answers 550 to that
recipient. --delay-ms waits that long before accepting each message.
"""
import argparse
import asyncio
import email
import email.policy
import os
import ssl
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("out_dir")
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
parser.add_argument("--login", nargs=2, metavar=("USER", "PASSWORD"))
parser.add_argument("--mechanism", choices=["LOGIN", "PLAIN"])
parser.add_argument("--refuse-rcpt")
parser.add_argument("--delay-ms", type=int, default=0)
args = parser.parse_args()
# aiosmtpd warns of its own deprecated names; nothing here uses them.
warnings.simplefilter("ignore", DeprecationWarning)

lock = threading.Lock()
counts = {"messages": 0, "logins": 0, "open": 0, "max": 0}


def write(name, data):
    path = os.path.join(args.out_dir, name)
    with open(path + ".tmp", "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    os.replace(path + ".tmp", path)


def next_number(what):
    with lock:
        counts[what] += 1
        return counts[what]


def authenticate(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    accepted = args.login is not None and [login, password] == args.login
    write("login-%d.txt" % next_number("logins"),
          "%s %s %s %s" % (mechanism, login, password, "accepted" if accepted else "refused"))
    # Not handled here: aiosmtpd answers a refusal with its own 535.
    return AuthResult(success=accepted, handled=False)


class Recorder:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == args.refuse_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if args.delay_ms:
            await asyncio.sleep(args.delay_ms / 1000.0)
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        text = message.get_body(preferencelist=("plain",))
        folder = "message-%d" % next_number("messages")
        files = {
            "from": envelope.mail_from,
            "to": "".join(address + "\n" for address in envelope.rcpt_tos),
            "tls": "yes" if session.ssl is not None else "no",
            "subject": str(message["Subject"] or ""),
            "body": text.get_content() if text is not None else "",
            "raw": raw,
        }
        # Written into a folder of another name first: a test that sees the
        # folder sees it whole.
        staging = os.path.join(args.out_dir, "." + folder)
        os.mkdir(staging)
        for name, content in files.items():
            with open(os.path.join(staging, name), "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        os.rename(staging, os.path.join(args.out_dir, folder))
        return "250 2.0.0 queued"


class Session(SMTP):
    counted = False

    def connection_made(self, transport):
        # Called again on the switch to TLS: only a new connection counts.
        if self.transport is None:
            with lock:
                self.counted = True
                counts["open"] += 1
                counts["max"] = max(counts["max"], counts["open"])
                write("max-sessions.txt", str(counts["max"]))
        super().connection_made(transport)

    def count_closed(self):
        with lock:
            if self.counted:
                self.counted = False
                counts["open"] -= 1

    async def smtp_QUIT(self, arg):
        # Counted closed before the reply goes out: a client that waits for
        # its turn may connect as soon as it has read that reply.
        self.count_closed()
        await super().smtp_QUIT(arg)

    def connection_lost(self, error):
        self.count_closed()
        super().connection_lost(error)


def main():
    tls_context = None
    if args.tls:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(*args.tls)
    excluded = [m for m in ("LOGIN", "PLAIN") if args.mechanism and m != args.mechanism]

    def session():
        return Session(Recorder(), hostname="recorder", tls_context=tls_context,
                       auth_require_tls=tls_context is not None, auth_exclude_mechanism=excluded,
                       authenticator=authenticate)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(session, "127.0.0.1", 0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


main()
