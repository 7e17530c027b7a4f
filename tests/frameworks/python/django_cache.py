"""Django's cache framework over django-redis (Debian's python3-django and
python3-django-redis), used as a Django project uses it.
  python3 django_cache.py HOST PORT [PREFIX]
The cache's keys carry PREFIX; clear() is FLUSHDB and runs last, so the
server is left empty. django-redis runs incr and decr as a script (EVAL)
and its lock is redis-py's, whose release is a script too."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, check_that, finish, parse_args, raises, step  # noqa: E402

host, port, prefix = parse_args("djangotest")

import django  # noqa: E402
from django.conf import settings  # noqa: E402

settings.configure(
    CACHES={
        "default": {
            "BACKEND": "django_redis.cache.RedisCache",
            "LOCATION": f"redis://{host}:{port}/0",
            "KEY_PREFIX": prefix,
            "TIMEOUT": 300,
            "OPTIONS": {
                "CLIENT_CLASS": "django_redis.client.DefaultClient",
                "SOCKET_CONNECT_TIMEOUT": 5,
                "SOCKET_TIMEOUT": 10,
            },
        }
    }
)
django.setup()

from django.core.cache import cache  # noqa: E402

with step("set and get"):
    cache.set("user:1", {"name": "ada", "age": 36}, timeout=60)
    check("set and get", cache.get("user:1"), {"name": "ada", "age": 36})
    check("get of a missing key", cache.get("nothing"), None)
    check("get of a missing key with a default", cache.get("nothing", "d"), "d")

with step("add"):
    check("add of a present key", cache.add("user:1", "other"), False)
    check("add leaves the value", cache.get("user:1"), {"name": "ada", "age": 36})
    check("add of a new key", cache.add("user:2", "bob", timeout=60), True)
    check("get after add", cache.get("user:2"), "bob")

with step("has_key"):
    check("has_key of a present key", cache.has_key("user:2"), True)
    check("has_key of a missing key", cache.has_key("nothing"), False)

with step("delete"):
    cache.set("gone", 1)
    check("delete of a present key", cache.delete("gone"), True)
    check("get after delete", cache.get("gone"), None)
    check("delete of a missing key", cache.delete("gone"), False)

with step("set_many and get_many"):
    values = {"many:a": 1, "many:b": "two", "many:c": [3]}
    cache.set_many(values, timeout=60)
    check("get_many returns every value",
          cache.get_many(["many:a", "many:b", "many:c", "many:none"]), values)

with step("delete_many"):
    cache.delete_many(["many:a", "many:b", "many:c"])
    check("get_many after delete_many",
          cache.get_many(["many:a", "many:b", "many:c"]), {})

with step("incr and decr"):
    cache.set("counter", 10, timeout=60)
    check("incr", cache.incr("counter"), 11)
    check("incr by 5", cache.incr("counter", 5), 16)
    check("decr", cache.decr("counter"), 15)
    check("decr by 20", cache.decr("counter", 20), -5)
    check("get after incr and decr", cache.get("counter"), -5)
    check_that("the counter keeps its expiry", cache.ttl("counter"),
               lambda t: t is not None and 0 < t <= 60)
    raises("incr of a missing key", ValueError, lambda: cache.incr("nothing"))
    raises("decr of a missing key", ValueError, lambda: cache.decr("nothing"))
    check("incr of a missing key stores nothing", cache.has_key("nothing"),
          False)

with step("incr ignoring the key check"):
    check("incr ignoring the key check creates it",
          cache.incr("created", 3, ignore_key_check=True), 3)
    check("get of the created counter", cache.get("created"), 3)

with step("incr past 64 bits"):
    # The script's INCRBY fails; django-redis then adds in Python and
    # stores the sum with the key's ttl.
    cache.set("big", 2**63 - 1, timeout=60)
    check("incr past the largest integer", cache.incr("big"), 2**63)
    check("get of the big counter", cache.get("big"), 2**63)
    check_that("the big counter keeps its expiry", cache.ttl("big"),
               lambda t: t is not None and 0 < t <= 60)

with step("lock"):
    lock = cache.lock("job", timeout=30)
    check("acquire", lock.acquire(blocking=False), True)
    check("the lock is held", lock.owned(), True)
    check("a second lock is refused",
          cache.lock("job", timeout=30).acquire(blocking=False), False)
    check("a second lock waiting briefly is refused",
          cache.lock("job", timeout=30, blocking_timeout=0.3).acquire(), False)
    check("release", lock.release(), None)
    check("the lock is free after release", lock.locked(), False)
    with cache.lock("job", timeout=30) as held:
        check("held inside with", held.owned(), True)
        check("another refused inside with",
              cache.lock("job").acquire(blocking=False), False)
    check("free after with", cache.lock("job").locked(), False)
    check("the lock key is gone", cache.keys("job"), [])

with step("ttl"):
    cache.set("ttl:timed", "v", timeout=100)
    check_that("ttl of a key set with a timeout", cache.ttl("ttl:timed"),
               lambda t: t is not None and 90 <= t <= 100)
    cache.set("ttl:forever", "v", timeout=None)
    check("ttl of a key set without one", cache.ttl("ttl:forever"), None)
    check("ttl of a missing key", cache.ttl("nothing"), 0)

with step("touch"):
    check("touch of a present key", cache.touch("ttl:timed", 500), True)
    check_that("ttl after touch", cache.ttl("ttl:timed"),
               lambda t: t is not None and 490 <= t <= 500)
    check("touch of a missing key", cache.touch("nothing", 10), False)

with step("expire and persist"):
    check("expire", cache.expire("ttl:forever", 30), True)
    check_that("ttl after expire", cache.ttl("ttl:forever"),
               lambda t: t is not None and 0 < t <= 30)
    check("persist", cache.persist("ttl:forever"), True)
    check("ttl after persist", cache.ttl("ttl:forever"), None)
    check("get after persist", cache.get("ttl:forever"), "v")

with step("a short timeout expires"):
    cache.set("short", "v", timeout=1)
    deadline = time.monotonic() + 10
    while cache.get("short") is not None and time.monotonic() < deadline:
        time.sleep(0.2)
    check("get after the timeout", cache.get("short"), None)

with step("keys"):
    cache.set("user:3", "carl")
    cache.set("users", "not matched")
    check("keys('user:*')", sorted(cache.keys("user:*")),
          ["user:1", "user:2", "user:3"])
    check("keys of no match", cache.keys("nomatch:*"), [])

with step("iter_keys"):
    for i in range(50):
        cache.set(f"item:{i}", i)
    check("iter_keys finds exactly the matching keys",
          sorted(cache.iter_keys("item:*", itersize=7)),
          sorted(f"item:{i}" for i in range(50)))

with step("delete_pattern"):
    check("delete_pattern counts what it deleted",
          cache.delete_pattern("item:*", itersize=7), 50)
    check("iter_keys after delete_pattern", list(cache.iter_keys("item:*")), [])
    check("delete_pattern leaves other keys",
          sorted(cache.keys("user*")), ["user:1", "user:2", "user:3", "users"])

with step("get_or_set"):
    check("get_or_set of a missing key", cache.get_or_set("gos", 5, 60), 5)
    check("get_or_set of a present key", cache.get_or_set("gos", 6, 60), 5)
    calls = []

    def compute():
        calls.append(1)
        return "computed"

    check("get_or_set with a callable", cache.get_or_set("gos2", compute), "computed")
    check("get_or_set again", cache.get_or_set("gos2", compute), "computed")
    check("the callable ran once", len(calls), 1)

with step("clear"):
    cache.clear()
    check("get after clear", cache.get("user:1"), None)
    check("keys after clear", cache.keys("*"), [])

finish()
