#!/usr/bin/python3
"""Drives redis-cli interactively under a pseudo-terminal, as a user at the
prompt would.

  redis_cli_tty.py --port P [--password PW] [--db N] [--name NAME]
                   [--resp 3]

With --resp 3 it starts redis-cli -3, which opens with HELLO 3 and shows
the replies of protocol 3 (a map as "1# name => value").

Prints one "ok:" line per check and exits 0, or prints "FAIL:" and exits 1.
Halfway it prints READY-FOR-RESTART and waits for a line on standard input
while the test restarts the server; redis-cli then finds the connection
gone at the next command and reconnects at the one after.
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import time

from harness import check, check_that, fail, parse_args, say, wait_for_restart

WAIT = 20  # seconds for any one prompt


class Terminal:
    """redis-cli on the slave side of a pseudo-terminal."""

    def __init__(self, argv):
        # A dumb terminal keeps linenoise out of raw mode: it would ask for
        # the cursor position and redraw every key. The prompts and replies
        # are the same. No history file in the user's home.
        env = dict(os.environ, TERM="dumb", REDISCLI_HISTFILE="/dev/null")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.buffer = ""

    def expect(self, text):
        """Everything before `text`, which is consumed."""
        deadline = time.monotonic() + WAIT
        while text not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no {text!r} within {WAIT}s; the terminal shows "
                     f"{self.buffer[-400:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                fail(f"redis-cli ended before {text!r}; it showed "
                     f"{self.buffer[-400:]!r}")
            self.buffer += chunk.decode("utf-8", "replace")
        before, _, self.buffer = self.buffer.partition(text)
        return before

    def type_line(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def run(self, line, prompt):
        """Types a command; returns the reply lines printed before `prompt`,
        without the echoed command."""
        self.type_line(line)
        lines = self.expect(prompt).replace("\r", "").split("\n")
        if lines and lines[0] == line:
            lines = lines[1:]
        return [text for text in lines if text]

    def close(self):
        self.type_line("quit")
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        fail(f"redis-cli did not end within {WAIT}s of quit")


def main():
    args = parse_args()
    if shutil.which("redis-cli") is None:
        fail("redis-cli is not installed (Debian package redis-tools)")
    argv = ["redis-cli", "-h", "127.0.0.1", "-p", str(args.port)]
    if args.password:
        argv += ["--no-auth-warning", "-a", args.password]
    if args.db:
        argv += ["-n", str(args.db)]
    if args.resp == 3:
        argv += ["-3"]
    prompt = f"127.0.0.1:{args.port}" + (f"[{args.db}]" if args.db else "")
    prompt += "> "

    say(subprocess.run(["redis-cli", "--version"], capture_output=True,
                       text=True, timeout=WAIT).stdout.strip())
    term = Terminal(argv)
    term.expect(prompt)
    say(f"ok: prompt {prompt!r}")

    def check_reply(line, want):
        check(line, term.run(line, prompt), [want])

    def check_integer(line, holds):
        reply = term.run(line, prompt)
        check_that(line, reply,
                   lambda r: len(r) == 1 and r[0].startswith("(integer) ")
                   and holds(int(r[0].split()[1])))

    def check_hello():
        """HELLO alone describes the server in the connection's protocol:
        a map in protocol 3, a list of names and values in protocol 2. The
        id is the connection's own."""
        if args.resp == 3:
            want = ['1# "server" => "brindled"', '2# "version" => "1.0"',
                    '3# "proto" => (integer) 3', '4# "id" => (integer) ',
                    '5# "mode" => "standalone"', '6# "role" => "master"',
                    '7# "modules" => (empty array)']
        else:
            want = [' 1) "server"', ' 2) "brindled"', ' 3) "version"',
                    ' 4) "1.0"', ' 5) "proto"', ' 6) (integer) 2',
                    ' 7) "id"', ' 8) (integer) ', ' 9) "mode"',
                    '10) "standalone"', '11) "role"', '12) "master"',
                    '13) "modules"', '14) (empty array)']
        check_that("HELLO", term.run("HELLO", prompt),
                   lambda r: len(r) == len(want) and all(
                       line.startswith(w) if w.endswith(") ") else line == w
                       for line, w in zip(r, want)))

    check_reply("PING", "PONG")
    check_hello()
    if args.name:
        # redis-cli has no option for the connection's name: the user names
        # it at the prompt.
        check_reply(f"CLIENT SETNAME {args.name}", "OK")
        check_reply("CLIENT GETNAME", f'"{args.name}"')
    check_reply("SET greeting hello EX 100", "OK")
    check_reply("GET greeting", '"hello"')
    check_integer("TTL greeting", lambda t: 0 < t <= 100)
    check_reply("EXISTS greeting", "(integer) 1")
    check_reply("DEL greeting", "(integer) 1")
    check_reply("EXISTS greeting", "(integer) 0")
    check_reply("GET greeting", "(nil)")
    check_reply("LOCK job me PX 10000", "OK")
    check_reply("LOCK job you", "(nil)")
    check_reply("RENEWPX job 60000 me", "(integer) 1")
    check_integer("PTTL job", lambda t: 10000 < t <= 60000)
    check_reply("UNLOCK job you", "(integer) 0")
    check_reply("UNLOCK job me", "(integer) 1")
    check_reply("EXISTS job", "(integer) 0")
    # Interactive redis-cli sends one command at a time; the pipeline is
    # redis_cli_piped.py's --pipe.

    wait_for_restart()
    # The first command meets the closed connection; redis-cli says so and
    # reconnects at the next one, sending AUTH again.
    term.type_line("PING")
    shown = term.expect("> ")
    if "PONG" not in shown:
        check_that("PING after restart", shown.replace("\r", "").strip(),
                   lambda s: "Error:" in s and s.endswith("not connected"))
    check_reply("PING", "PONG")
    # A reconnect opens with HELLO 3 again.
    check_hello()
    if args.db:
        # redis-cli 7.0 does not send SELECT again after a reconnect, though
        # its prompt still shows the database; the user has to (it does the
        # same against redis-server).
        check_reply(f"SELECT {args.db}", "OK")
    check_reply("SET restarted redis-cli", "OK")
    check_reply("GET restarted", '"redis-cli"')
    check("exit code after quit", term.close(), 0)
    say("done")


if __name__ == "__main__":
    main()
