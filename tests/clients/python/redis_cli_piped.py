#!/usr/bin/python3
"""Drives redis-cli with commands on a pipe, as a user's shell script would.

  redis_cli_piped.py --port P [--password PW] [--db N] [--name NAME]

Prints one "ok:" line per check and exits 0, or prints "FAIL:" and exits 1.
Halfway it prints READY-FOR-RESTART and waits for a line on standard input
while the test restarts the server; a new redis-cli then connects again.
"""
import shutil
import subprocess

from harness import check, check_that, fail, parse_args, say, wait_for_restart

WAIT = 20  # seconds for one redis-cli run


def main():
    args = parse_args()
    if shutil.which("redis-cli") is None:
        fail("redis-cli is not installed (Debian package redis-tools)")
    argv = ["redis-cli", "-h", "127.0.0.1", "-p", str(args.port)]
    if args.password:
        argv += ["--no-auth-warning", "-a", args.password]
    if args.db:
        argv += ["-n", str(args.db)]

    def redis_cli(text, *options):
        try:
            done = subprocess.run(argv + list(options), input=text,
                                  capture_output=True, text=True,
                                  timeout=WAIT)
        except subprocess.TimeoutExpired:
            fail(f"redis-cli {' '.join(options)} still ran after {WAIT}s")
        if done.returncode != 0:
            fail(f"redis-cli exited with {done.returncode}: "
                 f"{done.stdout[-400:]!r} {done.stderr[-400:]!r}")
        return done.stdout.splitlines()

    say(subprocess.run(["redis-cli", "--version"], capture_output=True,
                       text=True, timeout=WAIT).stdout.strip())
    lines = [
        ("PING", "PONG"),
        ("SET greeting hello EX 100", "OK"),
        ("GET greeting", "hello"),
        ("TTL greeting", None),
        ("EXISTS greeting", "1"),
        ("DEL greeting", "1"),
        ("EXISTS greeting", "0"),
        ("GET greeting", ""),
        ("LOCK job me PX 10000", "OK"),
        ("LOCK job you", ""),
        ("RENEWPX job 60000 me", "1"),
        ("PTTL job", None),
        ("UNLOCK job you", "0"),
        ("UNLOCK job me", "1"),
        ("EXISTS job", "0"),
    ]
    if args.name:
        lines[1:1] = [(f"CLIENT SETNAME {args.name}", "OK"),
                      ("CLIENT GETNAME", args.name)]
    replies = redis_cli("".join(command + "\n" for command, _ in lines))
    check("one reply line per command", len(replies), len(lines))
    for (command, want), got in zip(lines, replies):
        if want is not None:
            check(command, got, want)
    ttl = {command: got for (command, _), got in zip(lines, replies)}
    check_that("TTL greeting", int(ttl["TTL greeting"]),
               lambda t: 0 < t <= 100)
    check_that("PTTL job", int(ttl["PTTL job"]),
               lambda t: 10000 < t <= 60000)

    # 1000 commands on one pipe; redis-cli sends each when the previous
    # reply came. (Its --pipe bulk loader, which takes requests in the
    # protocol form, has its own test: redis_cli_pipe_test.cc.)
    commands = [f"SET pipe:{i} v{i}" for i in range(500)]
    commands += [f"GET pipe:{i}" for i in range(500)]
    replies = redis_cli("".join(c + "\n" for c in commands))
    want = ["OK"] * 500 + [f"v{i}" for i in range(500)]
    check("1000 piped commands: replies in order", replies == want, True)
    check("GET pipe:499", redis_cli("GET pipe:499\n"), ["v499"])

    wait_for_restart()
    check("SET after restart", redis_cli("SET restarted redis-cli\n"),
          ["OK"])
    check("GET after restart", redis_cli("GET restarted\n"), ["redis-cli"])
    say("done")


if __name__ == "__main__":
    main()
