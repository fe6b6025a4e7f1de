// The forgotten-password steps against the product API (unauthenticated).
import type { ProductApi } from '../api/product-api';
import { QzxApiError, firstErrorText } from '../api/errors';
import { resetCode } from './oidc-code';

export type ForgotResult<T = void> = { ok: true; value: T } | { ok: false; key: string; text?: string };

const parse = (text: string): Record<string, unknown> => {
  try {
    return (JSON.parse(text) as Record<string, unknown>) ?? {};
  } catch {
    return {};
  }
};

export function createForgotPassword(product: Pick<ProductApi, 'productPost' | 'productPublicGet'>) {
  return {
    async send(email: string): Promise<ForgotResult> {
      const answer = await product.productPost('/forgot-password/send/', { email });
      if (answer.status < 200 || answer.status > 299) throw new QzxApiError(answer.status, answer.text);
      return { ok: true, value: undefined };
    },
    /** The reset code from a pasted link; with two-factor on, a text-message code is requested. */
    async open(pasted: string): Promise<ForgotResult<{ code: string; validationCodeId: string | null }>> {
      const code = resetCode(pasted);
      if (!code) return { ok: false, key: 'forgot_link_invalid' };
      const status = await product.productPublicGet(`/forgot-password/status/${code}/`);
      if (status.status === 404) return { ok: false, key: 'forgot_link_invalid' };
      if (status.status < 200 || status.status > 299) throw new QzxApiError(status.status, status.text);
      if (parse(status.text).is_two_factor_enabled !== true) return { ok: true, value: { code, validationCodeId: null } };
      const sent = await product.productPost(`/forgot-password/send-code/${code}/`, {});
      if (sent.status < 200 || sent.status > 299) throw new QzxApiError(sent.status, sent.text);
      return { ok: true, value: { code, validationCodeId: String(parse(sent.text).validation_code_id ?? '') } };
    },
    async validate(code: string, sms: string, validationCodeId: string): Promise<ForgotResult> {
      const answer = await product.productPost(`/forgot-password/validate-code/${code}/`, { code: sms, validation_code_id: validationCodeId });
      if (answer.status === 404) return { ok: false, key: 'login_invalid_code' };
      if (answer.status < 200 || answer.status > 299) throw new QzxApiError(answer.status, answer.text);
      return { ok: true, value: undefined };
    },
    async change(code: string, password: string, confirm: string, sms?: { code: string; validationCodeId: string }): Promise<ForgotResult> {
      if (password !== confirm) return { ok: false, key: 'forgot_password_mismatch' };
      const body = sms ? { new_password: password, code: sms.code, validation_code_id: sms.validationCodeId } : { new_password: password };
      const answer = await product.productPost(`/forgot-password/change/${code}/`, body);
      if (answer.status === 404) return { ok: false, key: 'forgot_expired' };
      if (answer.status === 400) return { ok: false, key: 'forgot_password_rejected', text: firstErrorText(new QzxApiError(400, answer.text)) };
      if (answer.status < 200 || answer.status > 299) throw new QzxApiError(answer.status, answer.text);
      return { ok: true, value: undefined };
    },
  };
}
