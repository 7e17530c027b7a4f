<?php
// PHP's sessions stored by php-redis's session handler
// (session.save_handler=redis), as a PHP site configures them: a session
// written, closed, opened again and read back, its key kept for
// gc_maxlifetime (SETEX), then destroyed.
//   php phpredis_session.php HOST PORT [PREFIX]
// Session locking is left off (php-redis's default): its release is a
// script.
require __DIR__ . '/checks.php';

[$host, $port, $prefix] = parse_args($argv, 'phpsesstest:');
$lifetime = 600;
// No cookies and no cache headers: the CLI has printed before a session starts.
ini_set('session.use_cookies', '0');
ini_set('session.cache_limiter', '');
ini_set('session.use_strict_mode', '0');
ini_set('session.save_handler', 'redis');
ini_set('session.save_path', "tcp://$host:$port?prefix=" . urlencode($prefix) .
        '&timeout=5&read_timeout=10');
ini_set('session.gc_maxlifetime', (string)$lifetime);

$raw = new Redis();
$raw->connect($host, $port, 5.0);
// The handler's own connection is out of reach; its failures show as a
// session that was not stored.
$id = 'frameworks' . bin2hex(random_bytes(8));
$key = $prefix . $id;

step('write a session', function () use ($id) {
  session_id($id);
  check('session_start', session_start(), true);
  check('a new session is empty', $_SESSION, []);
  $_SESSION['user'] = 'ada';
  $_SESSION['cart'] = [3, 4];
  check('session_write_close', session_write_close(), true);
});

step('the stored session', function () use ($raw, $key, $lifetime) {
  check_that('the session key holds the data', $raw->get($key),
             fn($v) => is_string($v) && strpos($v, 'ada') !== false);
  check_that('the key lives for gc_maxlifetime', $raw->ttl($key),
             fn($t) => $t > $lifetime - 10 && $t <= $lifetime);
});

step('read the session back', function () use ($id) {
  $_SESSION = [];
  session_id($id);
  check('session_start again', session_start(), true);
  check('the session read back', $_SESSION, ['user' => 'ada', 'cart' => [3, 4]]);
  $_SESSION['visits'] = 2;
  check('session_write_close again', session_write_close(), true);
});

step('read the change back', function () use ($id) {
  $_SESSION = [];
  session_id($id);
  session_start();
  check('the change read back', $_SESSION['visits'] ?? null, 2);
  check('session_destroy', session_destroy(), true);
});

step('destroyed', function () use ($raw, $key) {
  check('the session key is gone', $raw->exists($key), 0);
});

step('a missing session', function () use ($raw, $prefix) {
  $_SESSION = [];
  session_id('frameworksnone' . bin2hex(random_bytes(8)));
  session_start();
  check('a session never written is empty', $_SESSION, []);
  session_write_close();
  // Closing writes the empty session too; drop it.
  $raw->del($prefix . session_id());
});

finish();
