<?php
// Drives brindled with php-redis (Debian's php-redis, the C extension) on
// its defaults, the way a PHP program would use it.
//   php phpredis_client.php --port P [--password PW] [--db N] [--name NAME]
// Prints one "ok:" line per check and exits 0, or prints "FAIL:" and exits
// 1. Halfway it prints READY-FOR-RESTART and waits for a line on standard
// input while the test restarts the server; the next command must then
// succeed through the client's own reconnect.

function say(string $text): void {
  echo $text, "\n";
  fflush(STDOUT);
}

function fail(string $what): void {
  say("FAIL: $what");
  exit(1);
}

function show($value): string {
  return str_replace("\n", ' ', var_export($value, true));
}

function check(string $what, $got, $want): void {
  if ($got !== $want) fail("$what: got " . show($got) . ', want ' . show($want));
  say("ok: $what -> " . show($got));
}

function check_that(string $what, $got, callable $holds): void {
  if (!$holds($got)) fail("$what: got " . show($got));
  say("ok: $what -> " . show($got));
}

// --port P [--password PW] [--db N] [--name NAME]
function parse_args(array $argv): array {
  $args = ['port' => 0, 'password' => '', 'db' => 0, 'name' => ''];
  for ($i = 1; $i + 1 < count($argv); $i += 2) {
    $key = substr($argv[$i], 2);
    if (!array_key_exists($key, $args)) fail("unknown argument {$argv[$i]}");
    $args[$key] = is_int($args[$key]) ? (int)$argv[$i + 1] : $argv[$i + 1];
  }
  if ($args['port'] === 0) fail('--port is needed');
  return $args;
}

// A connected client, authenticated, in its database and named.
function open_client(array $args): Redis {
  $client = new Redis();
  if (!$client->connect('127.0.0.1', $args['port'], 10.0, null, 0, 10.0)) {
    fail('cannot connect');
  }
  if ($args['password'] !== '') check('AUTH', $client->auth($args['password']), true);
  if ($args['db'] !== 0) check('SELECT', $client->select($args['db']), true);
  if ($args['name'] !== '') {
    check('CLIENT SETNAME', $client->client('setname', $args['name']), true);
  }
  return $client;
}

function wait_for_restart(int $seconds = 60): void {
  say('READY-FOR-RESTART');
  $read = [STDIN];
  $none = [];
  if (stream_select($read, $none, $none, $seconds) !== 1 || fgets(STDIN) === false) {
    fail('no word of the restart');
  }
}

function main(array $argv): void {
  if (!extension_loaded('redis')) fail('php-redis is not installed (Debian package php-redis)');
  $args = parse_args($argv);
  say('php-redis ' . phpversion('redis') . ' on PHP ' . PHP_VERSION);
  $client = open_client($args);

  check('PING', $client->ping(), true);
  if ($args['name'] !== '') check('CLIENT GETNAME', $client->client('getname'), $args['name']);
  check('SET EX', $client->set('greeting', 'hello', ['ex' => 100]), true);
  check('GET', $client->get('greeting'), 'hello');
  check_that('TTL', $client->ttl('greeting'), fn($t) => $t > 0 && $t <= 100);
  check('EXISTS', $client->exists('greeting'), 1);
  check('DEL', $client->del('greeting'), 1);
  check('EXISTS after DEL', $client->exists('greeting'), 0);
  // php-redis gives false for a missing value.
  check('GET after DEL', $client->get('greeting'), false);

  $call = fn(...$command) => $client->rawCommand(...$command);
  check('LOCK', $call('LOCK', 'job', 'me', 'PX', '10000'), true);
  check('LOCK held by another', $call('LOCK', 'job', 'you'), false);
  check('RENEWPX', $call('RENEWPX', 'job', '60000', 'me'), 1);
  check_that('PTTL after RENEWPX', $client->pttl('job'), fn($t) => $t > 10000 && $t <= 60000);
  check('UNLOCK by another', $call('UNLOCK', 'job', 'you'), 0);
  check('UNLOCK', $call('UNLOCK', 'job', 'me'), 1);
  check('EXISTS after UNLOCK', $client->exists('job'), 0);

  $pipe = $client->pipeline();
  $want = [];
  for ($i = 0; $i < 500; ++$i) {
    $pipe->set("pipe:$i", "value $i");
    $want[] = true;
  }
  for ($i = 0; $i < 500; ++$i) {
    $pipe->get("pipe:$i");
    $want[] = "value $i";
  }
  check('pipeline of 1000: replies in order', $pipe->exec() === $want, true);

  wait_for_restart();
  // php-redis finds its connection closed and opens a new one before it
  // sends, with AUTH and SELECT again, but not the connection's name: the
  // program names it again.
  check('PING after restart', $client->ping(), true);
  check('SET after restart', $client->set('restarted', 'php-redis'), true);
  check('GET after restart', $client->get('restarted'), 'php-redis');
  if ($args['name'] !== '') {
    check('CLIENT GETNAME after restart', $client->client('getname'), false);
    check('CLIENT SETNAME again', $client->client('setname', $args['name']), true);
    check('CLIENT GETNAME', $client->client('getname'), $args['name']);
  }
  $client->close();
  say('done');
}

main($argv);
