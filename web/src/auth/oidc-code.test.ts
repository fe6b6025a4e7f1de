import { describe, expect, it } from 'vitest';
import { deepLinkSignInCode, extractSignInCode, resetCode } from './oidc-code';

describe('sign-in code extraction', () => {
  it.each<[string, string, string | null]>([
    ['a deep link with a code', 'qzx-desktop://auth/callback?code=abc123', 'abc123'],
    ['a percent-encoded plus sign', 'qzx-desktop://auth/callback?code=a%2Bb', 'a+b'],
    ['a code among other members', 'qzx-desktop://auth/callback?state=s&code=xyz#frag', 'xyz'],
    ['a pasted bare code of letters, digits and ._~-', 'Ab9._~-z', 'Ab9._~-z'],
    ['a pasted code with blanks around it', '  Ab9  ', 'Ab9'],
    ['a pasted text with a blank in the middle', 'ab cd', null],
    ['an address without a code', 'https://auth.zarn.dev/x?state=1', null],
    ['nothing', '', null],
  ])('%s', (_name, text, expected) => {
    expect(extractSignInCode(text)).toBe(expected);
  });

  it('takes deep links only from the sign-in callback', () => {
    expect(deepLinkSignInCode('qzx-desktop://auth/callback?code=c')).toBe('c');
    expect(deepLinkSignInCode('qzx-desktop://open?code=c')).toBeNull();
  });

  it('reads the first UUID of a reset link lower-cased', () => {
    expect(resetCode('https://app.zarn.dev/reset/3F2504E0-4F89-11D3-9A0C-0305E82C3301/x')).toBe('3f2504e0-4f89-11d3-9a0c-0305e82c3301');
    expect(resetCode('no code')).toBeNull();
  });
});
