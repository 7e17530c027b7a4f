<?php
// Predis (Debian's php-predis, the pure PHP client), used as a PHP program
// uses it: SETEX, MGET/MSET, counters, DEL of many, the keyspace iterator,
// transaction() with and without WATCH.
//   php predis_client.php HOST PORT [PREFIX]
// Deletes what it wrote.
require __DIR__ . '/checks.php';
require 'Predis/autoload.php';

[$host, $port, $prefix] = parse_args($argv, 'predistest:');
$options = ['host' => $host, 'port' => $port, 'timeout' => 5.0,
            'read_write_timeout' => 10.0];
$client = new Predis\Client($options);
$other = new Predis\Client($options);
$k = fn(string $name): string => $prefix . $name;

step('setex', function () use ($client, $k) {
  check('setex', (string)$client->setex($k('s'), 100, 'v'), 'OK');
  check('get after setex', $client->get($k('s')), 'v');
  check_that('ttl after setex', $client->ttl($k('s')), fn($t) => $t >= 90 && $t <= 100);
});

step('set with options', function () use ($client, $k) {
  check('set ex nx of a new key', (string)$client->set($k('o'), '1', 'EX', 50, 'NX'), 'OK');
  check('set ex nx of a present key', $client->set($k('o'), '2', 'EX', 50, 'NX'), null);
});

step('mset and mget', function () use ($client, $k) {
  check('mset', (string)$client->mset([$k('m1') => 'v1', $k('m2') => 'v2', $k('m3') => 'v3']), 'OK');
  check('mget', $client->mget([$k('m1'), $k('m2'), $k('none'), $k('m3')]), ['v1', 'v2', null, 'v3']);
});

step('counters', function () use ($client, $k) {
  check('incr of a new key', $client->incr($k('n')), 1);
  check('incrby', $client->incrby($k('n'), 41), 42);
  check('decr', $client->decr($k('n')), 41);
  check('decrby', $client->decrby($k('n'), 50), -9);
  check('get of the counter', $client->get($k('n')), '-9');
});

step('del of 2 keys', function () use ($client, $k) {
  check('del of 2 keys', $client->del([$k('m1'), $k('m2')]), 2);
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

step('keyspace iterator', function () use ($client, $k) {
  for ($i = 0; $i < 30; $i++) $client->set($k("scan:$i"), $i);
  $found = iterator_to_array(new Predis\Collection\Iterator\Keyspace($client, $k('scan:*'), 7), false);
  sort($found);
  $want = array_map(fn($i) => $k("scan:$i"), range(0, 29));
  sort($want);
  check('Keyspace iterator finds exactly the matching keys', $found, $want);
});

step('transaction', function () use ($client, $k) {
  $replies = $client->transaction(function ($tx) use ($k) {
    $tx->set($k('t'), '10');
    $tx->incr($k('t'));
    $tx->get($k('t'));
  });
  check('transaction replies', array_map(fn($r) => is_object($r) ? (string)$r : $r, $replies),
        ['OK', 11, '11']);
  check('get after the transaction', $client->get($k('t')), '11');
});

step('watch conflict', function () use ($client, $other, $k) {
  $client->set($k('w'), '1');
  try {
    $client->transaction(['watch' => $k('w'), 'cas' => true, 'retry' => 0],
      function ($tx) use ($other, $k) {
        $value = $tx->get($k('w'));
        $other->set($k('w'), 'changed');
        $tx->multi();
        $tx->set($k('w'), $value + 1);
      });
    failed('watch conflict', 'the transaction ran');
  } catch (Predis\Transaction\AbortedMultiExecException $e) {
    say('ok: watch conflict -> ' . get_class($e));
  }
  check("the other client's value stays", $client->get($k('w')), 'changed');
});

step('watch retry', function () use ($client, $other, $k) {
  $client->set($k('w2'), '1');
  $rounds = 0;
  $client->transaction(['watch' => $k('w2'), 'cas' => true, 'retry' => 3],
    function ($tx) use ($other, $k, &$rounds) {
      $rounds++;
      $value = (int)$tx->get($k('w2'));
      if ($rounds === 1) $other->set($k('w2'), '100');
      $tx->multi();
      $tx->set($k('w2'), $value + 1);
    });
  check('rounds of the retry', $rounds, 2);
  check('value after the retry', $client->get($k('w2')), '101');
});

step('pipeline', function () use ($client, $k) {
  $replies = $client->pipeline(function ($pipe) use ($k) {
    for ($i = 0; $i < 100; $i++) $pipe->incr($k('p'));
  });
  check('pipeline of 100 incr', end($replies), 100);
});

step('clean up', function () use ($client, $k) {
  $keys = $client->keys($k('*'));
  if ($keys) $client->del($keys);
  check('nothing left', $client->keys($k('*')), []);
});

finish();
