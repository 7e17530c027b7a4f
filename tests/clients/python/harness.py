"""What the Python client scripts share: their arguments, checks that print
one "ok:" line each (or "FAIL:" and exit 1), and the wait for the test to
restart the server."""
import argparse
import select
import sys


def parse_args():
    """--port P [--password PW] [--db N] [--name NAME] [--resp 2|3]; --resp
    is the protocol a client that lets its user choose opens with
    (redis-cli -3)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--password", default="")
    parser.add_argument("--db", type=int, default=0)
    parser.add_argument("--name", default="")
    parser.add_argument("--resp", type=int, choices=(2, 3), default=2)
    return parser.parse_args()


def say(text):
    print(text, flush=True)


def fail(what):
    say(f"FAIL: {what}")
    sys.exit(1)


def check(what, got, want):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")
    say(f"ok: {what} -> {got!r}")


def check_that(what, got, holds):
    if not holds(got):
        fail(f"{what}: got {got!r}")
    say(f"ok: {what} -> {got!r}")


def wait_for_restart(seconds=60):
    """Prints READY-FOR-RESTART and returns once a line comes on standard
    input (the server is back), failing after `seconds`."""
    say("READY-FOR-RESTART")
    ready, _, _ = select.select([sys.stdin], [], [], seconds)
    if not ready or not sys.stdin.readline():
        fail("no word of the restart")
