// The administrator's and a user's first steps against the installed
// server, as package-test runs them inside the throwaway root: register a
// client through the web API with the admin key, sign a PAM account in
// through the authorization endpoint, and trade the code for a token with
// oauth4webapi, which checks the server's certificate against the one
// `keywarden init` made (NODE_EXTRA_CA_CERTS: verification stays on).
// usage: node flow.mjs ADMIN_BASE PUBLIC_BASE ADMIN_KEY USER PASSWORD
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, 'client', 'node_modules', 'noop.js'));
const oauth = await import(require.resolve('oauth4webapi'));

const [adminBase, publicBase, adminKey, user, password] = process.argv.slice(2);
const secure = new URL(publicBase).protocol === 'https:';
const options = secure ? {} : { [oauth.allowInsecureRequests]: true };

async function webapi(method, params) {
  const body = new URLSearchParams({ api: 'KOVA.OAUTH.Client', version: '1', method, ...params });
  const response = await fetch(new URL('webapi', adminBase), {
    method: 'POST', headers: { Authorization: `Bearer ${adminKey}` }, body,
  });
  const reply = await response.json();
  assert.equal(reply.success, true, `Client ${method}: ${JSON.stringify(reply)}`);
  return reply.data;
}

// The loopback callback that receives the authorization response.
const callback = http.createServer((request, response) => { response.end('ok'); });
await new Promise((resolve) => callback.listen(0, '127.0.0.1', resolve));
const redirect = `http://127.0.0.1:${callback.address().port}/cb`;

const registered = await webapi('add', { redirect_uri: redirect, scope: 'read', display_name: 'Package test' });
const client = { client_id: registered.client_id };
console.log(`registered client ${registered.client_id}`);

const issuer = new URL(publicBase.replace(/\/$/, ''));
const as = await oauth.processDiscoveryResponse(issuer,
  await oauth.discoveryRequest(issuer, { ...options, algorithm: 'oauth2' }));

const verifier = oauth.generateRandomCodeVerifier();
const state = oauth.generateRandomState();
const authorize = new URL(as.authorization_endpoint);
for (const [name, value] of Object.entries({
  client_id: client.client_id, redirect_uri: redirect, response_type: 'code', scope: 'read', state,
  code_challenge: await oauth.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
})) authorize.searchParams.set(name, value);

// The front channel as a browser would walk it: the sign-in page, its form
// posted with the page's cookies, the consent page, Allow.
const jar = new Map();
function keepCookies(response) {
  for (const line of response.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const eq = pair.indexOf('=');
    jar.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
  }
}
function cookieHeader() { return [...jar].map(([k, v]) => `${k}=${v}`).join('; '); }
function formFields(html) {
  const fields = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)) {
    fields[m[1]] = m[2].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  }
  return fields;
}
async function page(url, form) {
  const response = await fetch(url, {
    method: form ? 'POST' : 'GET', redirect: 'manual',
    headers: { Cookie: cookieHeader(), ...(form ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {}) },
    body: form ? new URLSearchParams(form) : undefined,
  });
  keepCookies(response);
  return response;
}

let response = await page(authorize);
let html = await response.text();
assert.equal(response.status, 200, html);
assert.match(html, /id="password"/, 'the sign-in page');
response = await page(new URL('authorize', as.authorization_endpoint),
  { ...formFields(html), username: user, password, action: 'signin' });
assert.equal(response.status, 303, `sign-in of ${user}: ${response.status} ${await response.clone().text()}`);
response = await page(new URL(response.headers.get('location'), as.authorization_endpoint));
html = await response.text();
assert.match(html, /value="allow"/, `the consent page: ${html}`);
response = await page(new URL('authorize', as.authorization_endpoint), { ...formFields(html), action: 'allow' });
assert.equal(response.status, 303, `allow: ${response.status}`);
const answer = new URL(response.headers.get('location'));
assert.equal(`${answer.origin}${answer.pathname}`, redirect);
console.log(`signed in ${user}`);

const params = oauth.validateAuthResponse(as, client, answer, state);
const tokens = await oauth.processAuthorizationCodeResponse(as, client,
  await oauth.authorizationCodeGrantRequest(as, client, oauth.ClientSecretBasic(registered.client_secret),
    params, redirect, verifier, options));
assert.ok(tokens.access_token, 'an access token');
const introspected = await oauth.processIntrospectionResponse(as, client,
  await oauth.introspectionRequest(as, client, oauth.ClientSecretBasic(registered.client_secret),
    tokens.access_token, options));
assert.equal(introspected.active, true);
assert.equal(introspected.username, user);
console.log(`token for ${introspected.username}, scope ${introspected.scope}`);
callback.close();
