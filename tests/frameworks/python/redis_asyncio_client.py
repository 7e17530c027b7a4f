"""redis-py's asyncio client (redis.asyncio in Debian's python3-redis), used
as an asyncio program uses it: a pool, pipeline(transaction=True), a WATCH
that another client breaks, scan_iter.
  python3 redis_asyncio_client.py HOST PORT [PREFIX]
Every await has a time limit, so a reply that never comes is a FAIL and
not a hang. Deletes what it wrote."""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, failed, finish, parse_args, say, step  # noqa: E402

import redis.asyncio  # noqa: E402
from redis.exceptions import WatchError  # noqa: E402

host, port, prefix = parse_args("asynctest:")
LIMIT = 10


def limited(awaitable):
    return asyncio.wait_for(awaitable, LIMIT)


def key(name):
    return prefix + name


async def main():
    client = redis.asyncio.Redis(host=host, port=port, decode_responses=True,
                                 socket_timeout=LIMIT,
                                 socket_connect_timeout=LIMIT)
    other = redis.asyncio.Redis(host=host, port=port, decode_responses=True,
                                socket_timeout=LIMIT)
    try:
        await run(client, other)
    finally:
        keys = await limited(client.keys(prefix + "*"))
        if keys:
            await limited(client.delete(*keys))
        await limited(client.close())
        await limited(other.close())


async def run(client, other):
    with step("set and get"):
        check("set", await limited(client.set(key("a"), "1")), True)
        check("get", await limited(client.get(key("a"))), "1")
        check("set ex", await limited(client.set(key("e"), "v", ex=100)), True)
        ttl = await limited(client.ttl(key("e")))
        check("ttl after set ex", 90 <= ttl <= 100, True)
        check("set nx of a present key",
              await limited(client.set(key("a"), "2", nx=True)), None)

    with step("setex"):
        check("setex", await limited(client.setex(key("x"), 50, "xv")), True)
        check("get after setex", await limited(client.get(key("x"))), "xv")

    with step("mset and mget"):
        check("mset", await limited(client.mset(
            {key("m1"): "v1", key("m2"): "v2", key("m3"): "v3"})), True)
        check("mget", await limited(client.mget(
            [key("m1"), key("m2"), key("none"), key("m3")])),
            ["v1", "v2", None, "v3"])

    with step("incr"):
        check("incr of a new key", await limited(client.incr(key("n"))), 1)
        check("incr by 41", await limited(client.incr(key("n"), 41)), 42)
        check("decr", await limited(client.decr(key("n"))), 41)
        check("get of the counter", await limited(client.get(key("n"))), "41")

    with step("delete of many"):
        check("delete of 3 keys, one missing",
              await limited(client.delete(key("m1"), key("m2"), key("none"))),
              2)
        check("exists after delete",
              await limited(client.exists(key("m1"), key("m2"))), 0)

    with step("scan_iter"):
        for i in range(30):
            await limited(client.set(key(f"scan:{i}"), i))
        found = []

        async def collect():
            async for k in client.scan_iter(match=key("scan:*"), count=7):
                found.append(k)

        await limited(collect())
        check("scan_iter finds exactly the matching keys", sorted(found),
              sorted(key(f"scan:{i}") for i in range(30)))

    with step("pipeline with transaction"):
        async with client.pipeline(transaction=True) as pipe:
            pipe.set(key("t"), "10")
            pipe.incr(key("t"))
            pipe.get(key("t"))
            check("transaction results", await limited(pipe.execute()),
                  [True, 11, "11"])
        check("get after the transaction",
              await limited(client.get(key("t"))), "11")

    with step("watch conflict"):
        async with client.pipeline(transaction=True) as pipe:
            await limited(pipe.watch(key("w")))
            await limited(other.set(key("w"), "changed"))
            pipe.multi()
            pipe.set(key("w"), "mine")
            try:
                await limited(pipe.execute())
                failed("watch conflict", "the transaction ran")
            except WatchError as error:
                say(f"ok: watch conflict -> {type(error).__name__}")
        check("the other client's value stays",
              await limited(client.get(key("w"))), "changed")

    with step("watch retry"):
        # The usual retry loop: read under WATCH, write in MULTI, retry on
        # a conflict; the first round meets another client's write.
        rounds = 0
        while True:
            rounds += 1
            async with client.pipeline(transaction=True) as pipe:
                try:
                    await limited(pipe.watch(key("w2")))
                    value = int(await limited(pipe.get(key("w2"))) or 0)
                    if rounds == 1:
                        await limited(other.set(key("w2"), "100"))
                    pipe.multi()
                    pipe.set(key("w2"), value + 1)
                    await limited(pipe.execute())
                    break
                except WatchError:
                    if rounds > 3:
                        raise
        check("rounds of the retry loop", rounds, 2)
        check("value after the retry", await limited(client.get(key("w2"))),
              "101")

    with step("pipeline without transaction"):
        async with client.pipeline(transaction=False) as pipe:
            for _ in range(100):
                pipe.incr(key("p"))
            results = await limited(pipe.execute())
        check("pipeline of 100 incr", results[-1], 100)


asyncio.run(main())
finish()
