<?php
// Laravel's cache (Illuminate\Cache\Repository over a RedisStore) and its
// Redis connections (Illuminate\Redis\RedisManager), from Debian's
// php-illuminate-cache and php-illuminate-redis, as a Laravel application
// uses Cache:: and Redis::, once over each of the manager's clients:
// phpredis and predis.
//   php laravel_cache.php HOST PORT [PREFIX]
// add, the locks (Cache::lock), the RateLimiter and Redis::funnel run
// scripts. Left out: tags, which keep sets; Redis::throttle, which keeps a
// hash; flush, which is FLUSHDB. Deletes what it wrote.
require __DIR__ . '/checks.php';
require 'Illuminate/Cache/autoload.php';
require 'Illuminate/Redis/autoload.php';
require 'Predis/autoload.php';

use Illuminate\Cache\RateLimiter;
use Illuminate\Cache\RedisStore;
use Illuminate\Cache\Repository;
use Illuminate\Contracts\Cache\LockTimeoutException;
use Illuminate\Contracts\Redis\LimiterTimeoutException;
use Illuminate\Redis\RedisManager;

[$host, $port, $prefix] = parse_args($argv, 'laraveltest:');

$raw = new Redis();
$raw->connect($host, $port, 5.0);

foreach (['phpredis', 'predis'] as $driver) {
  $p = "$prefix$driver";
  $redis = new RedisManager(null, $driver, [
    'default' => ['host' => $host, 'port' => $port, 'database' => 0,
                  'timeout' => 5.0, 'read_timeout' => 10.0,
                  'read_write_timeout' => 10.0],
  ]);
  $store = new RedisStore($redis, $p, 'default');
  $cache = new Repository($store);
  $p = $store->getPrefix();  // the store adds a colon
  $connection = $redis->connection('default');
  $client = $connection->client();
  // Predis throws the server's error; php-redis keeps it.
  set_server_error(function () use ($client) {
    if (!($client instanceof Redis)) return null;
    $error = $client->getLastError();
    $client->clearLastError();
    return $error;
  });

  step("$driver: put with a ttl and get", function () use ($cache, $raw, $p, $driver) {
    check("$driver: put with a ttl", $cache->put('user:1', ['name' => 'ada'], 60), true);
    check("$driver: get", $cache->get('user:1'), ['name' => 'ada']);
    check_that("$driver: the key has its ttl", $raw->ttl($p . 'user:1'), fn($t) => $t > 50 && $t <= 60);
    check("$driver: get of a missing key with a default", $cache->get('nothing', 'd'), 'd');
    check("$driver: has", $cache->has('user:1'), true);
  });

  step("$driver: remember", function () use ($cache, $driver) {
    $calls = 0;
    $compute = function () use (&$calls) { $calls++; return "computed $calls"; };
    check("$driver: remember of a missing key", $cache->remember('rem', 60, $compute), 'computed 1');
    check("$driver: remember of a present key", $cache->remember('rem', 60, $compute), 'computed 1');
    check("$driver: the callback ran once", $calls, 1);
  });

  step("$driver: putMany and many", function () use ($cache, $raw, $p, $driver) {
    $values = ['many:a' => 1, 'many:b' => 'two', 'many:c' => [3]];
    check("$driver: putMany", $cache->putMany($values, 60), true);
    // The store keeps numbers unserialized, so they come back as strings.
    check("$driver: many returns every value",
          $cache->many(['many:a', 'many:b', 'many:c', 'many:none']),
          ['many:a' => '1', 'many:b' => 'two', 'many:c' => [3], 'many:none' => null]);
    check_that("$driver: putMany gave the ttl", $raw->ttl($p . 'many:c'), fn($t) => $t > 50 && $t <= 60);
  });

  step("$driver: increment and decrement", function () use ($cache, $driver) {
    check("$driver: increment of a new key", $cache->increment('counter'), 1);
    check("$driver: increment by 9", $cache->increment('counter', 9), 10);
    check("$driver: decrement", $cache->decrement('counter'), 9);
    check("$driver: decrement by 20", $cache->decrement('counter', 20), -11);
    check("$driver: get of the counter", (int)$cache->get('counter'), -11);
  });

  step("$driver: add", function () use ($cache, $raw, $p, $driver) {
    check("$driver: add of a new key", $cache->add('added', 'first', 60), true);
    check("$driver: add of a present key", $cache->add('added', 'second', 60), false);
    check("$driver: add leaves the value", $cache->get('added'), 'first');
    check_that("$driver: add gave the ttl", $raw->ttl($p . 'added'), fn($t) => $t > 50 && $t <= 60);
  });

  step("$driver: lock", function () use ($cache, $raw, $p, $driver) {
    $lock = $cache->lock('job', 10);
    check("$driver: lock get", $lock->get(), true);
    check("$driver: the lock key holds the owner", $raw->get($p . 'job'), $lock->owner());
    check_that("$driver: the lock key has its ttl", $raw->ttl($p . 'job'), fn($t) => $t > 5 && $t <= 10);
    $second = $cache->lock('job', 10);
    check("$driver: a second lock is refused", $second->get(), false);
    check("$driver: release by the second", $second->release(), false);
    check("$driver: the lock stays", $raw->get($p . 'job'), $lock->owner());
    check("$driver: release", $lock->release(), true);
    check("$driver: the lock key is gone", $raw->exists($p . 'job'), 0);
    check("$driver: release again", $lock->release(), false);
  });

  step("$driver: lock get with a callback", function () use ($cache, $raw, $p, $driver) {
    $inside = null;
    $result = $cache->lock('job', 10)->get(function () use ($cache, &$inside) {
      $inside = $cache->lock('job', 10)->get();
      return 'worked';
    });
    check("$driver: get runs the callback", $result, 'worked');
    check("$driver: refused while the callback runs", $inside, false);
    check("$driver: released after the callback", $raw->exists($p . 'job'), 0);
  });

  step("$driver: lock restored by its owner", function () use ($cache, $raw, $p, $driver) {
    $lock = $cache->lock('job', 10);
    $lock->get();
    $restored = $cache->restoreLock('job', $lock->owner());
    check("$driver: release by the restored lock", $restored->release(), true);
    check("$driver: the lock key is gone", $raw->exists($p . 'job'), 0);
  });

  step("$driver: forceRelease", function () use ($cache, $raw, $p, $driver) {
    $lock = $cache->lock('job', 10);
    $lock->get();
    $cache->lock('job', 10)->forceRelease();
    check("$driver: forceRelease by another deletes it", $raw->exists($p . 'job'), 0);
    check("$driver: the lock can be taken again", $cache->lock('job', 10)->get(), true);
    $cache->lock('job')->forceRelease();
  });

  // A lock without a ttl is taken by SETNX, whose reply here is the
  // server's own (+OK, or nil when held) where Laravel wants the integer 1:
  // such a lock is never taken. Every lock here has a ttl.

  step("$driver: lock block", function () use ($cache, $raw, $p, $driver) {
    // A holder for one second: block waits for its expiry.
    $holder = $cache->lock('block', 1);
    check("$driver: a holder for one second", $holder->get(), true);
    $waiter = $cache->lock('block', 10)->betweenBlockedAttemptsSleepFor(50);
    check("$driver: block gets it once it expires", $waiter->block(5), true);
    check("$driver: the waiter holds it", $raw->get($p . 'block'), $waiter->owner());
    $late = $cache->lock('block', 10)->betweenBlockedAttemptsSleepFor(50);
    try {
      $late->block(1);
      failed("$driver: block on a held lock", 'got the lock');
    } catch (LockTimeoutException $e) {
      say("ok: $driver: block on a held lock -> " . get_class($e));
    }
    check("$driver: block with a callback",
          $cache->lock('block2', 10)->block(1, fn() => 'ran'), 'ran');
    check("$driver: released after block's callback", $raw->exists($p . 'block2'), 0);
    check("$driver: release", $waiter->release(), true);
  });

  step("$driver: rate limiter", function () use ($cache, $raw, $p, $driver) {
    $limiter = new RateLimiter($cache);
    check("$driver: tooManyAttempts before any hit", $limiter->tooManyAttempts('login', 3), false);
    check("$driver: hit", $limiter->hit('login', 60), 1);
    check("$driver: hit again", $limiter->hit('login', 60), 2);
    check("$driver: a third hit", $limiter->hit('login', 60), 3);
    check("$driver: attempts", (int)$limiter->attempts('login'), 3);
    check("$driver: remaining", $limiter->remaining('login', 5), 2);
    check("$driver: tooManyAttempts at the limit", $limiter->tooManyAttempts('login', 3), true);
    check("$driver: tooManyAttempts under the limit", $limiter->tooManyAttempts('login', 5), false);
    check_that("$driver: availableIn", $limiter->availableIn('login'), fn($s) => $s > 50 && $s <= 60);
    check_that("$driver: the counter has the decay", $raw->ttl($p . 'login'), fn($t) => $t > 50 && $t <= 60);
    check("$driver: attempt over the limit", $limiter->attempt('login', 3, fn() => 'ran'), false);
    $limiter->clear('login');
    check("$driver: attempts after clear", (int)$limiter->attempts('login'), 0);
    check("$driver: the keys are gone after clear",
          $raw->exists($p . 'login', $p . 'login:timer'), 0);
    check("$driver: attempt after clear", $limiter->attempt('login', 3, fn() => 'ran'), 'ran');
    $limiter->clear('login');
  });

  step("$driver: funnel", function () use ($connection, $raw, $p, $driver) {
    // Two slots: the third funnel inside both is refused.
    $funnel = fn() => $connection->funnel($p . 'funnel')->limit(2)->releaseAfter(60)->block(0);
    $inner = null;
    $result = $funnel()->then(function () use ($funnel, &$inner, $raw, $p) {
      return $funnel()->then(function () use ($funnel, &$inner, $raw, $p) {
        $inner = $funnel()->then(fn() => 'ran', fn($e) => get_class($e));
        return $raw->exists($p . 'funnel1', $p . 'funnel2');
      }, fn($e) => 'second refused');
    }, fn($e) => 'first refused');
    check("$driver: two funnels hold both slots", $result, 2);
    check("$driver: a third funnel is refused", $inner, LimiterTimeoutException::class);
    check("$driver: the slots are released", $raw->exists($p . 'funnel1', $p . 'funnel2'), 0);
  });

  step("$driver: forever, pull and forget", function () use ($cache, $raw, $p, $driver) {
    check("$driver: forever", $cache->forever('kept', 'v'), true);
    check("$driver: forever has no ttl", $raw->ttl($p . 'kept'), -1);
    check("$driver: pull", $cache->pull('kept'), 'v');
    check("$driver: get after pull", $cache->get('kept'), null);
    check("$driver: forget", $cache->forget('user:1'), true);
    check("$driver: get after forget", $cache->get('user:1'), null);
  });

  step("$driver: transaction", function () use ($connection, $raw, $p, $driver) {
    $replies = $connection->transaction(function ($tx) use ($p) {
      $tx->set($p . 't', '10');
      $tx->incr($p . 't');
      $tx->get($p . 't');
    });
    check("$driver: transaction replies",
          array_map(fn($r) => is_object($r) ? (string)$r : ($r === true ? 'OK' : $r), $replies),
          ['OK', 11, '11']);
    check("$driver: get after the transaction", $raw->get($p . 't'), '11');
  });

  step("$driver: pipeline", function () use ($connection, $driver, $p) {
    $replies = $connection->pipeline(function ($pipe) use ($p) {
      for ($i = 0; $i < 50; $i++) $pipe->incr($p . 'pipe');
    });
    check("$driver: pipeline of 50 incr", end($replies), 50);
  });

  step("$driver: clean up", function () use ($raw, $p, $driver) {
    $keys = $raw->keys($p . '*');
    if ($keys) $raw->del($keys);
    check("$driver: nothing left", $raw->keys($p . '*'), []);
  });
}

finish();
