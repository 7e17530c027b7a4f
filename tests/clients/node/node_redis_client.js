// Drives brindled with node-redis (the npm package "redis") on its defaults:
// node-redis 6 opens with HELLO 3 (with AUTH and SETNAME in it), so the
// connection speaks protocol 3.
//   node node_redis_client.js --port P [--password PW] [--db N] [--name NAME]
//       --modules DIR
// Prints one "ok:" line per check; see harness.js.
'use strict';

const h = require('./harness');

async function main() {
  const args = h.parseArgs(process.argv);
  const {createClient} = h.load(args.modules, 'redis');
  console.log(`node-redis ${h.version(args.modules, 'redis')} on Node.js ${process.version}`);

  const client = createClient({
    socket: {host: '127.0.0.1', port: args.port, connectTimeout: 10000},
    password: args.password || undefined,
    database: args.db,
    name: args.name || undefined,
  });
  // Connection errors while the server restarts are expected; the client
  // retries on its own.
  client.on('error', (error) => console.log(`note: ${error.message}`));

  const adapter = {
    set: (key, value, seconds) => client.set(key, value, {EX: seconds}),
    get: (key) => client.get(key),
    ttl: (key) => client.ttl(key),
    pttl: (key) => client.pTTL(key),
    exists: (key) => client.exists(key),
    del: (key) => client.del(key),
    call: (args) => client.sendCommand(args),
    getName: () => client.clientGetName(),
    // HELLO's map comes as an object.
    proto: async () => (await client.sendCommand(['HELLO'])).proto,
    pipeline: async (commands) => {
      const batch = client.multi();
      for (const command of commands) batch.addCommand(command);
      return batch.execAsPipeline();
    },
  };

  await h.bounded('connect', client.connect());
  h.check('PING', await h.bounded('PING', client.ping()), 'PONG');
  await h.runChecks(adapter, args);
  await h.waitForRestart();
  await h.afterRestart(adapter, args, 'node-redis');
  client.destroy();
  console.log('done');
  // Nothing of the client may keep the process alive past the checks.
  process.exit(0);
}

main().catch((error) => h.fail(error.stack));
