// A certificate authority made for one run by Debian's openssl command, and one server certificate
// for every host name the fake cloud answers as. Nothing is kept after the run: the caller removes
// the folder.

import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

/**
 * @param {string} folder an empty private folder of this run
 * @param {string[]} hostNames the names the server certificate covers (subject alternative names)
 * @returns {{caFile: string, key: Buffer, cert: Buffer, ca: Buffer, spkiSha256: string}}
 *   spkiSha256: Base64 SHA-256 of the server key's SubjectPublicKeyInfo, the form Chromium's
 *   --ignore-certificate-errors-spki-list takes
 */
export function makeCertificates(folder, hostNames) {
  if (hostNames.length === 0) throw new Error('makeCertificates: no host names');
  for (const name of hostNames) {
    if (!/^[a-z0-9.-]+$/i.test(name)) throw new Error(`makeCertificates: not a host name: ${name}`);
  }
  const run = (...args) => execFileSync('openssl', args, { cwd: folder, stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=zarn fake cloud test CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${hostNames[0]}`,
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(folder, 'server.ext'), [
    `subjectAltName=${hostNames.map((name) => `DNS:${name}`).join(',')}`,
    'extendedKeyUsage=serverAuth',
    'keyUsage=critical,digitalSignature',
    'basicConstraints=critical,CA:FALSE',
    '',
  ].join('\n'));
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'server.ext', '-out', 'server.pem');
  const cert = readFileSync(join(folder, 'server.pem'));
  const spki = new X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
  return {
    caFile: join(folder, 'ca.pem'),
    ca: readFileSync(join(folder, 'ca.pem')),
    key: readFileSync(join(folder, 'server.key')),
    cert,
    spkiSha256: createHash('sha256').update(spki).digest('base64'),
  };
}
