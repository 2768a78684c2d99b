// Runs the mockttp engine as a plain pass-through proxy, the way its documentation sets one up:
// node mockttp_proxy.js PORT CA_KEY CA_CERT ORIGIN_CA
// Prints "listening" once it accepts connections; SIGTERM stops it.
const mockttp = require('mockttp');

async function main() {
  const [port, keyPath, certPath, originCa] = process.argv.slice(2);
  const server = mockttp.getLocal({ https: { keyPath, certPath } });
  await server.start(Number(port));
  await server.forAnyRequest().thenPassThrough({ additionalTrustedCAs: [{ certPath: originCa }] });
  console.log('listening');
  process.on('SIGTERM', async () => {
    await server.stop();
    process.exit(0);
  });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
