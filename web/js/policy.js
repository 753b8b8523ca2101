// The policy panel of one client: its type, allowed grants, resource-server
// role and extra URIs (KEYWARDEN.Server.Client get/set), and the rotation of
// its secret (rotate_secret). The server decides what a policy may hold; a
// refusal is shown as its detail.

import { serverCall } from './api.js';
import { byId, fill, shown } from './dom.js';
import { act, confirmAction, showCredentials, showNotice } from './ui.js';

let current = null;  // {client, policy} while the panel is open

// Text of a textarea as a list: one entry per non-empty line, trimmed.
function lines(text) {
  return text.split('\n').map((line) => line.trim()).filter((line) => line !== '');
}

function nameOf(client) {
  return client.display_name ? String(client.display_name) : `(client ${client.id})`;
}

function graceText(until) {
  if (!until) return 'No previous secret is accepted.';
  return `The previous secret is accepted until ${new Date(until * 1000).toLocaleString()}.`;
}

function showPolicy(policy) {
  byId(policy.public === true ? 'policy-public' : 'policy-confidential').checked = true;
  const grants = Array.isArray(policy.grant_types) ? policy.grant_types.map(shown) : [];
  for (const box of byId('policy-form').querySelectorAll('input[name=grant]')) {
    box.checked = grants.includes(box.value);
  }
  byId('policy-resource-server').checked = policy.resource_server === true;
  byId('policy-redirects').value = (policy.redirect_uris || []).map(shown).join('\n');
  byId('policy-logouts').value = (policy.post_logout_redirect_uris || []).map(shown).join('\n');
}

function policyFromForm() {
  return {
    public: byId('policy-public').checked,
    grant_types: [...byId('policy-form').querySelectorAll('input[name=grant]:checked')].map((b) => b.value),
    resource_server: byId('policy-resource-server').checked,
    redirect_uris: lines(byId('policy-redirects').value),
    post_logout_redirect_uris: lines(byId('policy-logouts').value),
  };
}

// Opens the panel for `client` (a row of KOVA.OAUTH.Client list); focus goes
// back to `opener` when it closes.
export async function openPolicy(opener, client) {
  await act(opener, `Could not read the policy of ${nameOf(client)}`, async () => {
    const data = await serverCall('Client', 'get', { id: client.id });
    current = { client, data };
    fill(byId('policy-title'), `Policy of ${nameOf(client)}`);
    fill(byId('policy-registered'), `Registered redirect URI: ${shown(client.redirect_uri)}`);
    fill(byId('policy-message'), '');
    fill(byId('policy-grace-state'), graceText(data.previous_secret_until));
    showPolicy(data.policy || {});
    const dialog = byId('policy');
    dialog.addEventListener('close', () => {
      current = null;
      opener.focus();
    }, { once: true });
    dialog.showModal();
    byId('policy-title').focus();
  });
}

async function save(button) {
  if (!current) return;
  const { client } = current;
  const message = byId('policy-message');
  message.textContent = '';
  try {
    button.disabled = true;
    const data = await serverCall('Client', 'set', { client_id: current.data.client_id, ...policyFromForm() });
    showPolicy(data.policy || {});
    byId('policy').close();
    showNotice(`Saved the policy of ${nameOf(client)}.`);
  } catch (error) {
    // Shown inside the panel, which stays open with what was entered.
    message.textContent = `Not saved: ${error.detail || error.message} (code ${error.code}).`;
  } finally {
    button.disabled = false;
  }
}

async function rotate(button) {
  if (!current) return;
  const { client, data } = current;
  const grace = Number(byId('policy-grace').value);
  const dialog = byId('policy');
  dialog.close();
  const ok = await confirmAction({
    title: `Rotate the secret of ${nameOf(client)}?`,
    text: grace === 0
      ? 'The current secret stops working now. The application needs the new one at once.'
      : `The current secret keeps working for ${byId('policy-grace').selectedOptions[0].textContent}, then stops.`,
    ok: 'Rotate secret',
  });
  if (!ok) return;
  await act(null, `Could not rotate the secret of ${nameOf(client)}`, async () => {
    const rotated = await serverCall('Client', 'rotate_secret', { client_id: data.client_id, grace });
    await showCredentials({
      title: `New secret of ${nameOf(client)}`,
      text: 'Copy the new secret now and give it to the application: it is not shown here again.',
      fields: [
        { label: 'Client id', value: shown(rotated.client_id) },
        { label: 'Client secret', value: shown(rotated.client_secret) },
      ],
    });
    showNotice(`Rotated the secret of ${nameOf(client)}. ${graceText(rotated.previous_secret_until)}`);
  });
  button.blur();
}

export function setup() {
  byId('policy-save').addEventListener('click', (e) => save(e.currentTarget));
  byId('policy-rotate').addEventListener('click', (e) => rotate(e.currentTarget));
  byId('policy-title').tabIndex = -1;
}
