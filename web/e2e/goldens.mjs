// Screenshots compared with reviewed goldens (goldens/NAME.png) by pixelmatch: a pixel counts as
// changed past pixelmatch's colour threshold, and a screen passes while at most `maxChangedRatio` of
// its pixels changed (anti-aliasing and font hinting move a few). With ZARN_E2E_REGEN_GOLDENS=1 the
// screenshots replace the goldens instead (scripts/regen-web-goldens); review them as a diff.

import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const goldenDir = fileURLToPath(new URL('./goldens/', import.meta.url));
const regenerate = process.env.ZARN_E2E_REGEN_GOLDENS === '1';

export const goldenLimits = { threshold: 0.1, maxChangedRatio: 0.002 };

/** Screenshots `page` and compares it with goldens/`name`.png; throws with the diff's path when it differs. */
export async function expectGolden(page, name) {
  const actual = await page.screenshot();
  const golden = join(goldenDir, `${name}.png`);
  if (regenerate) {
    mkdirSync(goldenDir, { recursive: true });
    writeFileSync(golden, actual);
    return;
  }
  if (!existsSync(golden)) throw new Error(`no golden ${golden}: run scripts/regen-web-goldens and review it`);
  const expected = PNG.sync.read(readFileSync(golden));
  const shot = PNG.sync.read(actual);
  if (expected.width !== shot.width || expected.height !== shot.height) {
    throw new Error(`${name}: ${shot.width}x${shot.height} instead of the golden's ${expected.width}x${expected.height}`);
  }
  const diff = new PNG({ width: shot.width, height: shot.height });
  const changed = pixelmatch(expected.data, shot.data, diff.data, shot.width, shot.height, {
    threshold: goldenLimits.threshold,
  });
  const ratio = changed / (shot.width * shot.height);
  if (ratio > goldenLimits.maxChangedRatio) {
    const folder = mkdtempSync(join(tmpdir(), `zarn-golden-${name}-`));
    writeFileSync(join(folder, 'actual.png'), actual);
    writeFileSync(join(folder, 'diff.png'), PNG.sync.write(diff));
    throw new Error(`${name}: ${changed} pixels (${(ratio * 100).toFixed(2)} %) differ from the golden; see ${folder}`);
  }
}
