// The peer of url_bench_worker: Node's own URL class over the same file, one URL per line, writing
// "href<TAB>origin" or "FAIL" per line, so that both processes do the same work and their outputs
// can be compared byte for byte.
'use strict';
const fs = require('fs');

const [inputPath, outputPath] = process.argv.slice(2);
const lines = fs.readFileSync(inputPath, 'utf8').split('\n');
if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
const out = [];
for (const line of lines) {
  try {
    const url = new URL(line);
    out.push(url.href + '\t' + url.origin);
  } catch (error) {
    out.push('FAIL');
  }
}
fs.writeFileSync(outputPath, out.join('\n') + '\n');
