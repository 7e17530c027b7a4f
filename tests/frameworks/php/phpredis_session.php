<?php
// PHP's sessions stored by php-redis's session handler
// (session.save_handler=redis) with its session locking on, as a PHP site
// configures them: a session written, closed, opened again and read back,
// by this process and by a second one, its key kept for gc_maxlifetime
// (SETEX), then destroyed. The lock is a key beside the session's
// (SET NX PX); closing releases it with a script (EVALSHA, then EVAL).
//   php phpredis_session.php HOST PORT [PREFIX]
require __DIR__ . '/checks.php';

[$host, $port, $prefix] = parse_args($argv, 'phpsesstest:');
$lifetime = 600;
$lock_expire = 30;
$settings = [
  // No cookies and no cache headers: the CLI has printed before a session
  // starts.
  'session.use_cookies' => '0',
  'session.cache_limiter' => '',
  'session.use_strict_mode' => '0',
  'session.save_handler' => 'redis',
  'session.save_path' => "tcp://$host:$port?prefix=" . urlencode($prefix) .
                         '&timeout=5&read_timeout=10',
  'session.gc_maxlifetime' => (string)$lifetime,
  'redis.session.locking_enabled' => '1',
  // Without it the lock lives for max_execution_time, which the CLI has
  // at 0: a lock without an expiry.
  'redis.session.lock_expire' => (string)$lock_expire,
  // A request that finds the lock held tries 3 times, 1ms apart.
  'redis.session.lock_retries' => '3',
  'redis.session.lock_wait_time' => '1000',
];
foreach ($settings as $name => $value) ini_set($name, $value);

$raw = new Redis();
$raw->connect($host, $port, 5.0);
// The handler's own connection is out of reach; its failures show as a
// session that was not stored or a lock left behind.
$id = 'frameworks' . bin2hex(random_bytes(8));
$key = $prefix . $id;
$lock = $key . '_LOCK';

// A second request: another php process opens the session, reads it,
// optionally sets 'by', and closes it; returns what it read.
function other_request(array $settings, string $id, ?string $by = null) {
  $code = <<<'PHP'
    foreach (json_decode($argv[1], true) as $name => $value) ini_set($name, $value);
    session_id($argv[2]);
    $started = session_start();
    $read = $_SESSION;
    if (isset($argv[3])) $_SESSION['by'] = $argv[3];
    session_write_close();
    echo json_encode(['started' => $started, 'read' => $read]);
    PHP;
  $argv = [PHP_BINARY, '-d', 'display_errors=stderr', '-r', $code, '--',
           json_encode($settings), $id];
  if ($by !== null) $argv[] = $by;
  $process = proc_open($argv, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
  if ($process === false) throw new RuntimeException('proc_open failed');
  $out = stream_get_contents($pipes[1]);
  $err = stream_get_contents($pipes[2]);
  fclose($pipes[1]);
  fclose($pipes[2]);
  $status = proc_close($process);
  $result = json_decode($out, true);
  if ($status !== 0 || !is_array($result)) {
    throw new RuntimeException("second request exited $status: $out $err");
  }
  return $result;
}

step('write a session', function () use ($id, $raw, $lock, $lock_expire) {
  session_id($id);
  check('session_start', session_start(), true);
  check('a new session is empty', $_SESSION, []);
  check('the open session holds its lock', $raw->exists($lock), 1);
  check_that('the lock lives for lock_expire', $raw->pttl($lock),
             fn($t) => $t > ($lock_expire - 10) * 1000 && $t <= $lock_expire * 1000);
  $_SESSION['user'] = 'ada';
  $_SESSION['cart'] = [3, 4];
  check('session_write_close', session_write_close(), true);
  check('closing released the lock', $raw->exists($lock), 0);
});

step('the stored session', function () use ($raw, $key, $lifetime) {
  check_that('the session key holds the data', $raw->get($key),
             fn($v) => is_string($v) && strpos($v, 'ada') !== false);
  check_that('the key lives for gc_maxlifetime', $raw->ttl($key),
             fn($t) => $t > $lifetime - 10 && $t <= $lifetime);
});

step('read the session back', function () use ($id, $raw, $lock) {
  $_SESSION = [];
  session_id($id);
  check('session_start again', session_start(), true);
  check('the session read back', $_SESSION, ['user' => 'ada', 'cart' => [3, 4]]);
  $_SESSION['visits'] = 2;
  check('session_write_close again', session_write_close(), true);
  check('closing again released the lock', $raw->exists($lock), 0);
});

step('a second process', function () use ($settings, $id, $raw, $lock) {
  $result = other_request($settings, $id, 'second');
  check('the second process started the session', $result['started'], true);
  check('the second process read the session', $result['read'],
        ['user' => 'ada', 'cart' => [3, 4], 'visits' => 2]);
  check('the second process released the lock', $raw->exists($lock), 0);
});

step('a second process while the lock is held', function () use ($settings, $id, $raw, $key, $lock) {
  // As if a request were still running: it holds the lock.
  check('another holds the lock', $raw->set($lock, 'another request', ['nx', 'px' => 20000]), true);
  $before = $raw->get($key);
  $result = other_request($settings, $id, 'refused');
  check('it still reads the session', $result['read']['by'] ?? null, 'second');
  check('its write is not stored', $raw->get($key), $before);
  check('the holder keeps the lock', $raw->get($lock), 'another request');
  $raw->del($lock);
});

step('read the changes back', function () use ($id, $raw, $lock) {
  $_SESSION = [];
  session_id($id);
  session_start();
  check('the change read back', $_SESSION['visits'] ?? null, 2);
  check("the second process's change read back", $_SESSION['by'] ?? null, 'second');
  check('session_destroy', session_destroy(), true);
  check('destroying released the lock', $raw->exists($lock), 0);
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
  check('its lock is released', $raw->exists($prefix . session_id() . '_LOCK'), 0);
  // Closing writes the empty session too; drop it.
  $raw->del($prefix . session_id());
});

finish();
