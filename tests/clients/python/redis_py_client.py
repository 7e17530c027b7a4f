#!/usr/bin/python3
"""Drives brindled with redis-py (Debian's python3-redis) on its defaults.

  redis_py_client.py --port P [--password PW] [--db N] [--name NAME]

Prints one "ok:" line per check and exits 0, or prints "FAIL:" and exits 1.
Halfway it prints READY-FOR-RESTART and waits for a line on standard input
while the test restarts the server; the next command must then succeed
through the client's own reconnect.
"""
from harness import check, check_that, fail, parse_args, say, wait_for_restart

try:
    import redis
except ImportError:
    fail("redis-py is not installed (Debian package python3-redis)")


def main():
    args = parse_args()
    say(f"redis-py {redis.__version__}")
    # Debian's 4.3.4 speaks protocol 2 and has no protocol= argument;
    # protocol 3 is the node clients' and redis-cli -3's here.
    client = redis.Redis(host="127.0.0.1", port=args.port,
                         password=args.password or None, db=args.db,
                         client_name=args.name or None,
                         socket_timeout=10, socket_connect_timeout=10)

    check("PING", client.ping(), True)
    if args.name:
        # redis-py decodes this reply itself.
        check("CLIENT GETNAME", client.client_getname(), args.name)
    check("SET EX", client.set("greeting", "hello", ex=100), True)
    check("GET", client.get("greeting"), b"hello")
    check_that("TTL", client.ttl("greeting"), lambda t: 0 < t <= 100)
    check("EXISTS", client.exists("greeting"), 1)
    check("DEL", client.delete("greeting"), 1)
    check("EXISTS after DEL", client.exists("greeting"), 0)
    check("GET after DEL", client.get("greeting"), None)

    call = client.execute_command
    check("LOCK", call("LOCK", "job", "me", "PX", "10000"), b"OK")
    check("LOCK held by another", call("LOCK", "job", "you"), None)
    check("RENEWPX", call("RENEWPX", "job", "60000", "me"), 1)
    check_that("PTTL after RENEWPX", client.pttl("job"),
               lambda t: 10000 < t <= 60000)
    check("UNLOCK by another", call("UNLOCK", "job", "you"), 0)
    check("UNLOCK", call("UNLOCK", "job", "me"), 1)
    check("EXISTS after UNLOCK", client.exists("job"), 0)

    pipe = client.pipeline(transaction=False)
    for i in range(500):
        pipe.set(f"pipe:{i}", f"value {i}")
    for i in range(500):
        pipe.get(f"pipe:{i}")
    want = [True] * 500 + [f"value {i}".encode() for i in range(500)]
    check("pipeline of 1000: replies in order", pipe.execute() == want, True)

    wait_for_restart()
    # The pool finds its connection closed and opens a new one (AUTH and
    # SELECT again) before it sends.
    check("SET after restart", client.set("restarted", "redis-py"), True)
    check("GET after restart", client.get("restarted"), b"redis-py")
    if args.name:
        check("CLIENT GETNAME after restart", client.client_getname(),
              args.name)
    say("done")


if __name__ == "__main__":
    main()
