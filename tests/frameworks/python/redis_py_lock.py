"""redis-py's Lock (redis.lock in Debian's python3-redis), used as a program
guards work with it: acquire blocking and not, a second holder refused,
extend and reacquire, release, the context manager, a release after the
lock expired and another took it, a lock without a timeout. Its release,
extend and reacquire are scripts the client runs by EVALSHA, loading them
with SCRIPT LOAD when the server does not know them.
  python3 redis_py_lock.py HOST PORT [PREFIX]
Waits are bounded by the locks' own short timeouts, never asserted.
Deletes what it wrote."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, check_that, finish, parse_args, raises, step  # noqa: E402

import redis  # noqa: E402
from redis.exceptions import LockError, LockNotOwnedError  # noqa: E402

host, port, prefix = parse_args("locktest:")
LIMIT = 10


def key(name):
    return prefix + name


def wait_gone(client, name):
    """Until the key expires, at most LIMIT seconds."""
    deadline = time.monotonic() + LIMIT
    while client.exists(name) and time.monotonic() < deadline:
        time.sleep(0.05)


r = redis.Redis(host=host, port=port, socket_timeout=LIMIT,
                socket_connect_timeout=LIMIT)
other = redis.Redis(host=host, port=port, socket_timeout=LIMIT)

with step("acquire and release"):
    lock = r.lock(key("a"), timeout=30)
    check("acquire (blocking)", lock.acquire(), True)
    check("locked", lock.locked(), True)
    check("owned", lock.owned(), True)
    check("the key holds the token", r.get(key("a")), lock.local.token)
    check_that("the key lives for the timeout", r.pttl(key("a")),
               lambda t: 29000 < t <= 30000)
    second = other.lock(key("a"), timeout=30)
    check("a second holder, not blocking", second.acquire(blocking=False),
          False)
    check("a second holder, blocking briefly",
          second.acquire(blocking_timeout=0.3), False)
    check("the second holder does not own it", second.owned(), False)
    check("release", lock.release(), None)
    check("locked after release", lock.locked(), False)
    check("the key is gone", r.exists(key("a")), 0)
    raises("release of a lock not held", LockError, lock.release)
    check("the second holder, not blocking, after release",
          second.acquire(blocking=False), True)
    check("the second holder releases", second.release(), None)

with step("extend"):
    lock = r.lock(key("e"), timeout=10)
    check("acquire (not blocking)", lock.acquire(blocking=False), True)
    check("extend by 20s", lock.extend(20), True)
    check_that("pttl after extend adds to the ttl", r.pttl(key("e")),
               lambda t: 25000 < t <= 30000)
    check("extend replacing the ttl", lock.extend(5, replace_ttl=True), True)
    check_that("pttl after extend replacing", r.pttl(key("e")),
               lambda t: 0 < t <= 5000)
    check("reacquire", lock.reacquire(), True)
    check_that("pttl after reacquire is the timeout again", r.pttl(key("e")),
               lambda t: 5000 < t <= 10000)
    other.set(key("e"), "someone else", px=10000)
    raises("extend of a lock another holds", LockNotOwnedError,
           lambda: lock.extend(5))
    raises("reacquire of a lock another holds", LockNotOwnedError,
           lock.reacquire)
    check("the other's value stays", other.get(key("e")), b"someone else")
    other.delete(key("e"))

with step("release after another took the expired lock"):
    lock = r.lock(key("x"), timeout=0.2)
    check("acquire with a short timeout", lock.acquire(), True)
    wait_gone(r, key("x"))
    check("the lock expired", r.exists(key("x")), 0)
    taker = other.lock(key("x"), timeout=30)
    check("another takes it", taker.acquire(blocking=False), True)
    check("the first no longer owns it", lock.owned(), False)
    raises("release by the first", LockNotOwnedError, lock.release)
    check("the taker still holds it", other.get(key("x")), taker.local.token)
    check("the taker releases", taker.release(), None)

with step("blocking acquire waits for an expiry"):
    holder = other.lock(key("w"), timeout=0.3)
    check("a holder with a short timeout", holder.acquire(), True)
    waiter = r.lock(key("w"), timeout=30, sleep=0.05)
    check("a blocking acquire gets it once it expires",
          waiter.acquire(blocking_timeout=LIMIT), True)
    check("the waiter owns it", waiter.owned(), True)
    waiter.release()

with step("context manager"):
    with r.lock(key("c"), timeout=30) as held:
        check("held inside with", held.owned(), True)
        check("locked inside with", other.lock(key("c")).locked(), True)
        check("another refused inside with",
              other.lock(key("c")).acquire(blocking=False), False)
    check("released after with", r.exists(key("c")), 0)

    def enter_held():
        with r.lock(key("c2"), timeout=30, blocking_timeout=0.2):
            return "entered"

    blocker = other.lock(key("c2"), timeout=30)
    blocker.acquire()
    raises("with on a held lock", LockError, enter_held)
    check("the holder keeps it", blocker.owned(), True)
    blocker.release()

with step("a lock without a timeout"):
    lock = r.lock(key("n"))
    check("acquire", lock.acquire(blocking=False), True)
    check("no ttl", r.ttl(key("n")), -1)
    raises("extend without a timeout", LockError, lambda: lock.extend(5))
    check("release", lock.release(), None)
    check("the key is gone", r.exists(key("n")), 0)

with step("threads taking turns"):
    # Each thread adds to a counter by GET and SET under the lock: a lost
    # update or two holders at once shows in the totals.
    THREADS, ROUNDS = 4, 25
    holders = []
    most = []
    errors = []

    def worker():
        client = redis.Redis(host=host, port=port, socket_timeout=LIMIT)
        try:
            for _ in range(ROUNDS):
                with client.lock(key("turns"), timeout=LIMIT, sleep=0.001,
                                 blocking_timeout=LIMIT):
                    holders.append(1)
                    most.append(len(holders))
                    value = int(client.get(key("count")) or 0)
                    client.set(key("count"), value + 1)
                    holders.pop()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))
        finally:
            client.close()

    threads = [threading.Thread(target=worker) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LIMIT * 6)
    check("no thread failed", errors, [])
    check("one holder at a time", max(most, default=0), 1)
    check("every round counted", r.get(key("count")),
          str(THREADS * ROUNDS).encode())
    check("the lock is free at the end", r.exists(key("turns")), 0)

with step("after SCRIPT FLUSH"):
    # The client keeps the scripts' digests: the server answers NOSCRIPT
    # and the client loads them again.
    check("script flush", r.script_flush(), True)
    lock = r.lock(key("f"), timeout=30)
    lock.acquire()
    check("release loads its script again", lock.release(), None)
    check("the key is gone", r.exists(key("f")), 0)

with step("clean up"):
    keys = r.keys(prefix + "*")
    if keys:
        r.delete(*keys)
    check("nothing left", r.keys(prefix + "*"), [])

r.close()
other.close()
finish()
