// The benchmark's peer: node-oidc-provider in one process with its built-in
// memory adapter, serving client_credentials and introspection for the same
// two clients (ids and secrets from the environment) that Keywarden's run
// registers. Started by bench/wrk/run.sh with PEER=1.
import Provider from 'oidc-provider';

const port = Number(process.env.PEER_PORT);
const provider = new Provider(`http://127.0.0.1:${port}`, {
  clients: [
    {
      client_id: process.env.APP_ID,
      client_secret: process.env.APP_SECRET,
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      scope: 'read',
    },
    {
      client_id: process.env.RS_ID,
      client_secret: process.env.RS_SECRET,
      grant_types: [],
      redirect_uris: [],
      response_types: [],
    },
  ],
  scopes: ['read'],
  features: {
    clientCredentials: { enabled: true },
    introspection: { enabled: true },
    devInteractions: { enabled: false },
  },
});
provider.listen(port, '127.0.0.1');
