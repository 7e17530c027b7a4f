<?php
// php-redis (Debian's php-redis, the C extension), used as a PHP program
// uses it: SETEX, MGET/MSET, counters, DEL of many, the SCAN loop, MULTI and
// EXEC, a WATCH that another client breaks, a pipeline.
//   php phpredis_client.php HOST PORT [PREFIX]
// Deletes what it wrote.
require __DIR__ . '/checks.php';

[$host, $port, $prefix] = parse_args($argv, 'phpredistest:');
function connect(string $host, int $port): Redis {
  $redis = new Redis();
  $redis->connect($host, $port, 5.0);
  $redis->setOption(Redis::OPT_READ_TIMEOUT, 10.0);
  return $redis;
}
$client = connect($host, $port);
$other = connect($host, $port);
set_server_error(function () use ($client) {
  $error = $client->getLastError();
  $client->clearLastError();
  return $error;
});
$k = fn(string $name): string => $prefix . $name;

step('setex', function () use ($client, $k) {
  check('setex', $client->setex($k('s'), 100, 'v'), true);
  check('get after setex', $client->get($k('s')), 'v');
  check_that('ttl after setex', $client->ttl($k('s')), fn($t) => $t >= 90 && $t <= 100);
});

step('set with options', function () use ($client, $k) {
  check('set ex nx of a new key', $client->set($k('o'), '1', ['nx', 'ex' => 50]), true);
  check('set ex nx of a present key', $client->set($k('o'), '2', ['nx', 'ex' => 50]), false);
});

step('mset and mget', function () use ($client, $k) {
  check('mset', $client->mSet([$k('m1') => 'v1', $k('m2') => 'v2', $k('m3') => 'v3']), true);
  check('mget', $client->mGet([$k('m1'), $k('m2'), $k('none'), $k('m3')]), ['v1', 'v2', false, 'v3']);
});

step('counters', function () use ($client, $k) {
  check('incr of a new key', $client->incr($k('n')), 1);
  check('incrBy', $client->incrBy($k('n'), 41), 42);
  check('decr', $client->decr($k('n')), 41);
  check('decrBy', $client->decrBy($k('n'), 50), -9);
  check('get of the counter', $client->get($k('n')), '-9');
});

step('del of 2 keys', function () use ($client, $k) {
  check('del of 2 keys', $client->del($k('m1'), $k('m2')), 2);
  check('exists after del', $client->exists($k('m1')), 0);
});

step('keys with a pattern', function () use ($client, $k) {
  $client->set($k('user:1'), 'a');
  $client->set($k('user:2'), 'b');
  $client->set($k('users'), 'c');
  $keys = $client->keys($k('user:*'));
  sort($keys);
  check('keys user:*', $keys, [$k('user:1'), $k('user:2')]);
});

step('scan loop', function () use ($client, $k) {
  for ($i = 0; $i < 30; $i++) $client->set($k("scan:$i"), $i);
  $client->setOption(Redis::OPT_SCAN, Redis::SCAN_RETRY);
  $found = [];
  $cursor = null;
  $rounds = 0;
  while (($keys = $client->scan($cursor, $k('scan:*'), 7)) !== false && $rounds++ < 1000) {
    foreach ($keys as $key) $found[] = $key;
  }
  sort($found);
  $want = array_map(fn($i) => $k("scan:$i"), range(0, 29));
  sort($want);
  check('scan finds exactly the matching keys', $found, $want);
});

step('multi and exec', function () use ($client, $k) {
  $replies = $client->multi()->set($k('t'), '10')->incr($k('t'))->get($k('t'))->exec();
  check('exec replies', $replies, [true, 11, '11']);
  check('get after exec', $client->get($k('t')), '11');
});

step('discard', function () use ($client, $k) {
  $client->multi();
  $client->set($k('d'), 'no');
  check('discard', $client->discard(), true);
  check('nothing was set', $client->get($k('d')), false);
});

step('watch conflict', function () use ($client, $other, $k) {
  $client->set($k('w'), '1');
  $client->watch($k('w'));
  $other->set($k('w'), 'changed');
  check('exec after a conflict', $client->multi()->set($k('w'), 'mine')->exec(), false);
  check("the other client's value stays", $client->get($k('w')), 'changed');
});

step('watch without conflict', function () use ($client, $k) {
  $client->watch($k('w'));
  check('exec', $client->multi()->set($k('w'), 'mine')->exec(), [true]);
  check('get after it', $client->get($k('w')), 'mine');
});

step('unwatch', function () use ($client, $other, $k) {
  $client->watch($k('w'));
  $client->unwatch();
  $other->set($k('w'), 'again');
  check('exec after unwatch', $client->multi()->set($k('w'), 'mine')->exec(), [true]);
});

step('pipeline', function () use ($client, $k) {
  $pipe = $client->multi(Redis::PIPELINE);
  for ($i = 0; $i < 100; $i++) $pipe->incr($k('p'));
  $replies = $pipe->exec();
  check('pipeline of 100 incr', end($replies), 100);
});

step('clean up', function () use ($client, $k) {
  $keys = $client->keys($k('*'));
  if ($keys) $client->del($keys);
  check('nothing left', $client->keys($k('*')), []);
});

finish();
