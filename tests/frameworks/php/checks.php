<?php
// What the PHP framework scripts share: their arguments and checks that
// print one "ok:" line each or a "FAIL:" line, carrying on so that one run
// names every operation that fails; finish() exits 1 if any did.

$GLOBALS['failures'] = [];

// HOST PORT [PREFIX]
function parse_args(array $argv, string $default_prefix): array {
  if (count($argv) < 3 || count($argv) > 4) {
    fwrite(STDERR, "usage: {$argv[0]} HOST PORT [PREFIX]\n");
    exit(2);
  }
  return [$argv[1], (int)$argv[2], $argv[3] ?? $default_prefix];
}

function say(string $text): void {
  echo $text, "\n";
  fflush(STDOUT);
}

function shown($value, int $limit = 100): string {
  $text = str_replace("\n", ' ', var_export($value, true));
  return strlen($text) <= $limit ? $text : substr($text, 0, $limit) . '...';
}

// php-redis answers a server error with false; a script that uses it
// names a function that returns (and clears) the error text, for the FAIL
// lines.
$GLOBALS['server_error'] = null;
function set_server_error(callable $last_error): void {
  $GLOBALS['server_error'] = $last_error;
}

function failed(string $what, string $detail): void {
  $GLOBALS['failures'][] = $what;
  if ($GLOBALS['server_error'] !== null) {
    // php-redis ends its copy of the error with a NUL.
    $error = rtrim((string)($GLOBALS['server_error'])(), "\0");
    if ($error !== '') $detail .= " (server error: $error)";
  }
  if (strlen($detail) > 600) $detail = substr($detail, 0, 600) . '...';
  say("FAIL: $what: $detail");
}

function check(string $what, $got, $want): void {
  if ($got === $want) {
    say("ok: $what -> " . shown($got));
  } else {
    failed($what, 'got ' . shown($got, 400) . ', want ' . shown($want, 400));
  }
}

function check_that(string $what, $got, callable $holds): void {
  if ($holds($got)) {
    say("ok: $what -> " . shown($got));
  } else {
    failed($what, 'got ' . shown($got, 400));
  }
}

// step('what', fn) turns an exception into a FAIL line for that operation,
// so the checks after it still run.
function step(string $what, callable $body): void {
  try {
    $body();
  } catch (Throwable $e) {
    failed($what, get_class($e) . ': ' . str_replace("\n", ' ', $e->getMessage()));
  }
}

function finish(): void {
  if ($GLOBALS['failures']) {
    say('failed: ' . count($GLOBALS['failures']));
    exit(1);
  }
  say('done');
  exit(0);
}
