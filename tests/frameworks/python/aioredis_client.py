"""aioredis 1.3 (Debian's python3-aioredis), used as an asyncio program uses
it: a connection pool, a transaction (multi_exec), a WATCH that another
client breaks, and iscan.
  python3 aioredis_client.py HOST PORT [PREFIX]
Every await has a time limit, so a reply that never comes is a FAIL and
not a hang. Deletes what it wrote."""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, failed, finish, parse_args, say, step  # noqa: E402

import aioredis  # noqa: E402

host, port, prefix = parse_args("aiotest:")
LIMIT = 10


def limited(awaitable):
    return asyncio.wait_for(awaitable, LIMIT)


def key(name):
    return prefix + name


async def main():
    pool = await limited(aioredis.create_redis_pool(
        f"redis://{host}:{port}", minsize=1, maxsize=4, encoding="utf-8"))
    other = await limited(aioredis.create_redis(
        f"redis://{host}:{port}", encoding="utf-8"))
    try:
        await run(pool, other)
    finally:
        keys = await limited(pool.keys(prefix + "*"))
        if keys:
            await limited(pool.delete(*keys))
        pool.close()
        other.close()
        await limited(pool.wait_closed())
        await limited(other.wait_closed())


async def run(pool, other):
    with step("set and get"):
        check("set", await limited(pool.set(key("a"), "1")), True)
        check("get", await limited(pool.get(key("a"))), "1")
        check("set with expire",
              await limited(pool.set(key("e"), "v", expire=100)), True)
        ttl = await limited(pool.ttl(key("e")))
        check("ttl after set with expire", 90 <= ttl <= 100, True)

    with step("setex"):
        check("setex", await limited(pool.setex(key("x"), 50, "xv")), True)
        check("get after setex", await limited(pool.get(key("x"))), "xv")

    with step("mset and mget"):
        check("mset", await limited(pool.mset(key("m1"), "v1", key("m2"), "v2",
                                              key("m3"), "v3")), True)
        check("mget", await limited(pool.mget(key("m1"), key("m2"), key("none"),
                                              key("m3"))),
              ["v1", "v2", None, "v3"])

    with step("incr"):
        check("incr of a new key", await limited(pool.incr(key("n"))), 1)
        check("incrby", await limited(pool.incrby(key("n"), 41)), 42)
        check("decr", await limited(pool.decr(key("n"))), 41)
        check("get of the counter", await limited(pool.get(key("n"))), "41")

    with step("delete of many"):
        check("delete of 3 keys, one missing",
              await limited(pool.delete(key("m1"), key("m2"), key("none"))), 2)
        check("exists after delete",
              await limited(pool.exists(key("m1"), key("m2"))), 0)

    with step("iscan"):
        for i in range(30):
            await limited(pool.set(key(f"scan:{i}"), i))
        found = []
        async def collect():
            async for k in pool.iscan(match=key("scan:*"), count=7):
                found.append(k)
        await limited(collect())
        check("iscan finds exactly the matching keys", sorted(found),
              sorted(key(f"scan:{i}") for i in range(30)))

    with step("multi_exec"):
        tr = pool.multi_exec()
        f1 = tr.set(key("t"), "10")
        f2 = tr.incr(key("t"))
        f3 = tr.get(key("t"))
        check("multi_exec results", await limited(tr.execute()),
              [True, 11, "11"])
        check("queued futures", [await limited(f) for f in (f1, f2, f3)],
              [True, 11, "11"])
        check("get after multi_exec", await limited(pool.get(key("t"))), "11")

    with step("watch conflict"):
        with await pool as conn:
            await limited(conn.watch(key("w")))
            await limited(other.set(key("w"), "changed"))
            tr = conn.multi_exec()
            queued = tr.set(key("w"), "mine")
            try:
                await limited(tr.execute())
                failed("watch conflict", "the transaction ran")
            except aioredis.MultiExecError as error:
                # The aborted EXEC fails every queued command.
                reason = await asyncio.gather(queued, return_exceptions=True)
                check("watch conflict aborts the transaction",
                      [type(e).__name__ for e in reason],
                      ["WatchVariableError"])
        check("the other client's value stays",
              await limited(pool.get(key("w"))), "changed")

    with step("watch without conflict"):
        with await pool as conn:
            await limited(conn.watch(key("w")))
            tr = conn.multi_exec()
            tr.set(key("w"), "mine")
            check("watched transaction", await limited(tr.execute()), [True])
        check("get after it", await limited(pool.get(key("w"))), "mine")

    with step("pipeline"):
        pipe = pool.pipeline()
        futures = [pipe.incr(key("p")) for _ in range(100)]
        results = await limited(pipe.execute())
        check("pipeline of 100 incr", results[-1], 100)
        check("pipeline futures", await limited(futures[49]), 50)


asyncio.run(main())
finish()
