// What the Node.js client scripts share: their arguments, the checks that
// print one "ok:" line each (or "FAIL:" and exit 1), and the wait for the
// test to restart the server.
'use strict';

const path = require('path');
const util = require('util');

// --port P [--password PW] [--db N] [--name NAME] --modules DIR (where
// npm ci put the clients: the build's directory, not the source tree).
function parseArgs(argv) {
  const args = {port: 0, password: '', db: 0, name: '', modules: ''};
  for (let i = 2; i + 1 < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in args)) fail(`unknown argument ${argv[i]}`);
    args[key] = typeof args[key] === 'number' ? Number(argv[i + 1]) :
                                                 argv[i + 1];
  }
  if (!args.port || !args.modules) fail('--port and --modules are needed');
  return args;
}

function load(modules, name) {
  return require(path.join(modules, name));
}

function version(modules, name) {
  return require(path.join(modules, name, 'package.json')).version;
}

function fail(what) {
  console.log(`FAIL: ${what}`);
  process.exit(1);
}

function show(value) {
  return util.inspect(value, {breakLength: Infinity});
}

function check(what, got, want) {
  if (!util.isDeepStrictEqual(got, want)) {
    fail(`${what}: got ${show(got)}, want ${show(want)}`);
  }
  console.log(`ok: ${what} -> ${show(got)}`);
}

function checkThat(what, got, holds) {
  if (!holds(got)) fail(`${what}: got ${show(got)}`);
  console.log(`ok: ${what} -> ${show(got)}`);
}

// A client call that does not answer within ms fails the script instead of
// hanging it.
function bounded(what, promise, ms = 20000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no reply in ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout])
      .catch((error) => fail(`${what}: ${error.message}`))
      .finally(() => clearTimeout(timer));
}

// Prints READY-FOR-RESTART and resolves on the first line of standard input.
function waitForRestart(ms = 60000) {
  console.log('READY-FOR-RESTART');
  return bounded('word of the restart', new Promise((resolve) => {
    process.stdin.once('data', () => {
      process.stdin.destroy();
      resolve();
    });
  }), ms);
}

// The checks every client makes on a connected client. `c` adapts the
// client: set(key, value, seconds), get, ttl, pttl, exists, del, call(args)
// for the generic command call, pipeline(commands) giving the replies in
// order, getName for CLIENT GETNAME, and proto for the protocol HELLO
// reports (both clients open with HELLO 3 on their defaults).
async function runChecks(c, args) {
  check('protocol (HELLO)', await bounded('HELLO', c.proto()), 3);
  if (args.name) {
    check('CLIENT GETNAME', await bounded('GETNAME', c.getName()), args.name);
  }
  check('SET EX', await bounded('SET', c.set('greeting', 'hello', 100)), 'OK');
  check('GET', await bounded('GET', c.get('greeting')), 'hello');
  checkThat('TTL', await bounded('TTL', c.ttl('greeting')),
            (t) => t > 0 && t <= 100);
  check('EXISTS', await bounded('EXISTS', c.exists('greeting')), 1);
  check('DEL', await bounded('DEL', c.del('greeting')), 1);
  check('EXISTS after DEL', await bounded('EXISTS', c.exists('greeting')), 0);
  check('GET after DEL', await bounded('GET', c.get('greeting')), null);

  const call = (args) => bounded(args[0], c.call(args));
  check('LOCK', await call(['LOCK', 'job', 'me', 'PX', '10000']), 'OK');
  check('LOCK held by another', await call(['LOCK', 'job', 'you']), null);
  check('RENEWPX', await call(['RENEWPX', 'job', '60000', 'me']), 1);
  checkThat('PTTL after RENEWPX', await bounded('PTTL', c.pttl('job')),
            (t) => t > 10000 && t <= 60000);
  check('UNLOCK by another', await call(['UNLOCK', 'job', 'you']), 0);
  check('UNLOCK', await call(['UNLOCK', 'job', 'me']), 1);
  check('EXISTS after UNLOCK', await bounded('EXISTS', c.exists('job')), 0);

  const commands = [];
  const want = [];
  for (let i = 0; i < 500; ++i) {
    commands.push(['SET', `pipe:${i}`, `value ${i}`]);
    want.push('OK');
  }
  for (let i = 0; i < 500; ++i) {
    commands.push(['GET', `pipe:${i}`]);
    want.push(`value ${i}`);
  }
  const replies = await bounded('pipeline', c.pipeline(commands));
  check('pipeline of 1000: replies in order',
        util.isDeepStrictEqual(replies, want), true);
}

// After the restart: the next command goes through the client's reconnect,
// which opens with HELLO 3 and names the connection again.
async function afterRestart(c, args, client) {
  check('SET after restart',
        await bounded('SET', c.call(['SET', 'restarted', client])), 'OK');
  check('protocol after restart', await bounded('HELLO', c.proto()), 3);
  check('GET after restart', await bounded('GET', c.get('restarted')), client);
  if (args.name) {
    check('CLIENT GETNAME after restart',
          await bounded('GETNAME', c.getName()), args.name);
  }
}

module.exports = {
  parseArgs,
  load,
  version,
  fail,
  check,
  checkThat,
  bounded,
  waitForRestart,
  runChecks,
  afterRestart,
};
