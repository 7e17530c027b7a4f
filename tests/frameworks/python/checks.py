"""What the Python framework scripts share: their arguments and checks that
print one "ok:" line each or a "FAIL:" line, carrying on so that one run
names every operation that fails; finish() exits 1 if any did."""
import sys
import traceback

failures = []


def parse_args(default_prefix):
    """HOST PORT [PREFIX]"""
    if len(sys.argv) not in (3, 4):
        print(f"usage: {sys.argv[0]} HOST PORT [PREFIX]", file=sys.stderr)
        sys.exit(2)
    prefix = sys.argv[3] if len(sys.argv) == 4 else default_prefix
    return sys.argv[1], int(sys.argv[2]), prefix


def say(text):
    print(text, flush=True)


def failed(what, detail):
    failures.append(what)
    if len(detail) > 600:
        detail = detail[:600] + "..."
    say(f"FAIL: {what}: {detail}")


def shown(value, limit=100):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def check(what, got, want):
    if got != want:
        failed(what, f"got {shown(got, 400)}, want {shown(want, 400)}")
    else:
        say(f"ok: {what} -> {shown(got)}")


def check_that(what, got, holds):
    if not holds(got):
        failed(what, f"got {shown(got, 400)}")
    else:
        say(f"ok: {what} -> {shown(got)}")


def error_text(error):
    text = f"{type(error).__name__}: {error}"
    cause = error.__cause__ or error.__context__
    if cause is not None:
        text += f" (from {type(cause).__name__}: {cause})"
    return text.replace("\n", " ")


class step:
    """with step("what"): ... turns an exception into a FAIL line for that
    operation, so the checks after it still run."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        return self

    def __exit__(self, kind, error, tb):
        if error is None:
            return False
        if isinstance(error, (KeyboardInterrupt, SystemExit)):
            return False
        failed(self.what, error_text(error))
        traceback.print_exception(kind, error, tb, file=sys.stderr)
        return True


def raises(what, kind, action):
    """Checks that action() raises kind."""
    try:
        got = action()
    except kind as error:
        say(f"ok: {what} -> {type(error).__name__}")
        return
    except Exception as error:  # noqa: BLE001 - any other error is the FAIL
        failed(what, f"raised {error_text(error)}, want {kind.__name__}")
        return
    failed(what, f"returned {got!r}, want {kind.__name__}")


def finish():
    if failures:
        say(f"failed: {len(failures)}")
        sys.exit(1)
    say("done")
