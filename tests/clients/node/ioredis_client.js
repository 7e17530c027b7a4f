// Drives brindled with ioredis on its defaults: it opens with HELLO 3, so
// the connection speaks protocol 3 (its ready check is INFO).
//   node ioredis_client.js --port P [--password PW] [--db N] [--name NAME]
//       --modules DIR
// Prints one "ok:" line per check; see harness.js.
'use strict';

const h = require('./harness');

async function main() {
  const args = h.parseArgs(process.argv);
  const Redis = h.load(args.modules, 'ioredis');
  console.log(`ioredis ${h.version(args.modules, 'ioredis')} on Node.js ${process.version}`);

  const client = new Redis({
    host: '127.0.0.1',
    port: args.port,
    password: args.password || undefined,
    db: args.db,
    connectionName: args.name || undefined,
  });
  // Connection errors while the server restarts are expected; the client
  // retries on its own.
  client.on('error', (error) => console.log(`note: ${error.message}`));

  const adapter = {
    set: (key, value, seconds) => client.set(key, value, 'EX', seconds),
    get: (key) => client.get(key),
    ttl: (key) => client.ttl(key),
    pttl: (key) => client.pttl(key),
    exists: (key) => client.exists(key),
    del: (key) => client.del(key),
    call: (args) => client.call(...args),
    getName: () => client.client('GETNAME'),
    // HELLO's map comes as a flat list of names and values.
    proto: async () => {
      const hello = await client.call('HELLO');
      return hello[hello.indexOf('proto') + 1];
    },
    pipeline: async (commands) => {
      // ioredis takes pipelined commands by their method names.
      const results = await client
          .pipeline(commands.map(([name, ...rest]) => [name.toLowerCase(), ...rest]))
          .exec();
      return results.map(([error, reply]) => error ? error.message : reply);
    },
  };

  h.check('PING', await h.bounded('PING', client.ping()), 'PONG');
  await h.runChecks(adapter, args);
  await h.waitForRestart();
  await h.afterRestart(adapter, args, 'ioredis');
  client.disconnect();
  console.log('done');
  // Nothing of the client may keep the process alive past the checks.
  process.exit(0);
}

main().catch((error) => h.fail(error.stack));
