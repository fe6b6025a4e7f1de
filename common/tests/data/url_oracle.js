// Reads a JSON array of [input, base or null] pairs and writes, for each, what Node's own URL
// class makes of it: the components as its getters give them, or {"ok": false} when it throws.
'use strict';
const fs = require('fs');

const [inputPath, outputPath] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const results = cases.map(([input, base]) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return {
      ok: true,
      href: url.href,
      origin: url.origin,
      protocol: url.protocol,
      username: url.username,
      password: url.password,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
    };
  } catch (error) {
    return { ok: false };
  }
});
fs.writeFileSync(outputPath, JSON.stringify(results));
