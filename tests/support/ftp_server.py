#!/usr/bin/python3
"""A plain FTP peer for the tests, on pyftpdlib (Debian's python3-pyftpdlib).

Serves one folder to a named user and to anonymous, both read-only. Every command line the server
receives is printed to stdout as "CMD <line>" as it arrives, so a test can check what was sent.
Prints "READY <port>" once it listens (on a port the system chose, so no port can be taken first).
Exits when its stdin closes, so it never outlives the test that started it.

Options:
  --root DIR             the folder served
  --user NAME --password PW
  --refuse CMD           answer CMD with 502 (repeatable), e.g. REST or SIZE
  --masquerade ADDR      name ADDR in PASV replies instead of the real address
  --write-limit BYTES    throttle every data connection to BYTES per second
  --stall-after BYTES    send the first BYTES of every retrieval, then keep the data connection
                         open in silence (until the client goes)
  --size-offset N        answer SIZE with the file's real size plus N (negative: smaller)
  --no-final-reply       after a file's data, close the control connection instead of replying 226
"""
import argparse
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--masquerade")
    p.add_argument("--write-limit", type=int, default=0)
    p.add_argument("--stall-after", type=int)
    p.add_argument("--size-offset", type=int, default=0)
    p.add_argument("--no-final-reply", action="store_true")
    args = p.parse_args()

    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    authorizer.add_anonymous(args.root, perm="elr")

    refused = {c.upper() for c in args.refuse}

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            print("CMD " + line, flush=True)
            if cmd.upper() in refused:
                self.respond("502 Command refused by this test server.")
                return
            return super().pre_process_command(line, cmd, arg)

        def ftp_SIZE(self, path):
            if args.size_offset == 0 or not self.fs.isfile(self.fs.realpath(path)):
                return super().ftp_SIZE(path)
            self.respond("213 %d" % (self.fs.getsize(path) + args.size_offset))

        def respond(self, resp, *rest, **named):
            if args.no_final_reply and resp.startswith("226 Transfer complete"):
                # Closed once the data channel has finished closing, so nothing of it is cut short.
                self.ioloop.call_later(0, self.close)
                return
            return super().respond(resp, *rest, **named)

    Handler.authorizer = authorizer
    Handler.banner = "quilvo test ftp ready"
    if args.masquerade:
        Handler.masquerade_address = args.masquerade
    if args.write_limit > 0:
        class Dtp(ThrottledDTPHandler):
            write_limit = args.write_limit
        Handler.dtp_handler = Dtp
    if args.stall_after is not None:
        class StallingDtp(DTPHandler):
            def use_sendfile(self):
                return False

            def send(self, data):
                room = args.stall_after - self.tot_bytes_sent
                if room <= 0:
                    # Off the event loop: nothing more is sent, and the socket stays open.
                    self.del_channel()
                    return 0
                return super().send(data[:room])
        Handler.dtp_handler = StallingDtp

    def exit_when_stdin_closes():
        # "sync N" is answered with "SYNCED N" after every command line printed so far, so a test
        # can read the command log without racing the pipe.
        for line in sys.stdin.buffer:
            words = line.split()
            if len(words) == 2 and words[0] == b"sync":
                print("SYNCED " + words[1].decode("ascii", "replace") + ";", flush=True)
        os._exit(0)

    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()

    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    print("READY %d" % port, flush=True)
    try:
        server.serve_forever(handle_exit=True)
    finally:
        server.close_all()


if __name__ == "__main__":
    main()
