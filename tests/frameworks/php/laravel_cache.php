<?php
// Laravel's cache (Illuminate\Cache\Repository over a RedisStore) and its
// Redis connections (Illuminate\Redis\RedisManager), from Debian's
// php-illuminate-cache and php-illuminate-redis, as a Laravel application
// uses Cache:: and Redis::, once over each of the manager's clients:
// phpredis and predis.
//   php laravel_cache.php HOST PORT [PREFIX]
// Left out: add and the locks, which are scripts; tags, which keep sets;
// flush, which is FLUSHDB. Deletes what it wrote.
require __DIR__ . '/checks.php';
require 'Illuminate/Cache/autoload.php';
require 'Illuminate/Redis/autoload.php';
require 'Predis/autoload.php';

use Illuminate\Cache\RedisStore;
use Illuminate\Cache\Repository;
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
