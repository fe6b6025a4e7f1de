// The fake cloud's product workflows as the page calls them: contacts merged and split back, and the
// compliance kit's review rule (version, workflow order, who may decide).
//
//   node --test web/e2e/fake-cloud/

import assert from 'node:assert/strict';
import { request as httpsRequest } from 'node:https';
import { after, before, test } from 'node:test';
import { startFakeCloud } from './server.mjs';

let cloud;
let token;
before(async () => {
  cloud = await startFakeCloud();
  token = cloud.control.issueAccessToken();
});
after(async () => {
  await cloud?.close();
});

/** One JSON request to the API host as the signed-in account: {status, json}. */
function send(method, path, body) {
  const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
  const headers = { Authorization: `Bearer ${token}`, ...(payload ? { 'Content-Type': 'application/json' } : {}) };
  const lookup = (_host, options, callback) => (options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4));
  return new Promise((resolve, reject) => {
    const request = httpsRequest({ hostname: 'api.zarn.dev', port: cloud.port, method, path, lookup, ca: cloud.ca, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: response.statusCode, json: text ? JSON.parse(text) : null });
      });
    });
    request.on('error', reject);
    request.end(payload);
  });
}

test('contacts sharing an address are one group; a merge keeps the primary and a split brings the others back', async () => {
  const { control } = cloud;
  control.productAdd('contacts', { id: 'a1', first_name: 'Ada', email: 'ada@example.test' });
  control.productAdd('contacts', { id: 'a2', first_name: 'A.', email: 'ADA@example.test' });
  control.productAdd('contacts', { id: 'g1', first_name: 'Grace', email: 'grace@example.test' });
  const groups = await send('GET', '/contacts/conflicts/?min_count=2');
  assert.deepEqual(groups.json.results.map((g) => g.contacts.map((c) => c.id)), [['a1', 'a2']]);
  assert.equal((await send('POST', '/contacts/merge/', { primary: 'a1', contacts: ['a1'] })).status, 400);
  assert.equal((await send('POST', '/contacts/merge/', { primary: 'a1', contacts: ['a1', 'a2'] })).json.id, 'a1');
  assert.deepEqual(control.productRecords('contacts').map((c) => c.id), ['a1', 'g1']);
  assert.deepEqual((await send('GET', '/contacts/a1/merged-contacts/')).json.map((c) => c.id), ['a2']);
  assert.equal((await send('POST', '/contacts/a1/unmerge/', { contacts: ['g1'] })).status, 400);
  assert.deepEqual((await send('POST', '/contacts/a1/unmerge/', { contacts: ['a2'] })).json.contacts.map((c) => c.id), ['a2']);
  assert.deepEqual((await send('GET', '/contacts/a1/merged-contacts/')).json, []);
  assert.equal((await send('GET', '/contacts/conflicts/')).json.count, 1);
});

test('a compliance record changes on its version, through the workflow, decided by an approver who did not submit it', async () => {
  const { control } = cloud;
  control.productAdd('compliance-actions', { id: 'r1', workspace_id: 'ws-1', title: 'Policy', version: 2, review_status: 'draft', approver_ids: ['u-1001'] });
  const path = '/compliance/actions/r1/';
  assert.equal((await send('PATCH', path, { review_status: 'in_review', version: 1 })).status, 409, 'a stale version');
  assert.equal((await send('PATCH', path, { review_status: 'approved', version: 2 })).status, 400, 'a draft is not decided');
  assert.equal((await send('PATCH', path, { review_status: 'in_review', version: 2 })).json.submitted_by, 'u-1001');
  assert.equal((await send('PATCH', path, { review_status: 'approved', version: 3 })).status, 403, 'nobody approves their own submission');
  control.productRecords('compliance-actions')[0].submitted_by = 'u-2002';
  const approved = await send('PATCH', path, { review_status: 'approved', review_comment: 'Fine', version: 3 });
  assert.deepEqual([approved.status, approved.json.review_status, approved.json.version], [200, 'approved', 4]);
  assert.equal((await send('GET', '/compliance/workspace/')).status, 404);
  control.productSetComplianceWorkspace({ id: 'ws-1', name: 'Firm' });
  assert.equal((await send('GET', '/compliance/workspace/')).json.id, 'ws-1');
});
