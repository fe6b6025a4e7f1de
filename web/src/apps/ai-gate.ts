// The team's AI gate: from the team flags and the AI configuration, whether AI applications show
// their content, and the reason recording is not allowed.
import { z } from 'zod';

export type AiGate = 'loading' | 'disabled' | 'error' | 'off' | 'consent' | 'ready';

const truthy = z.union([z.boolean(), z.string()]).nullish().transform((value) => value === true || (typeof value === 'string' && value !== ''));

export const teamSchema = z.object({
  team_type: z.string().nullish(),
  has_valid_equisoft_connect_oauth: z.boolean().nullish(),
  has_invalid_equisoft_refresh_token: z.boolean().nullish(),
  has_sharepoint_site: z.boolean().nullish(),
  has_fax_did: z.boolean().nullish(),
  has_did: z.boolean().nullish(),
  has_a_facebook_page: truthy,
  enabled_connectors: z.array(z.string()).nullish(),
  is_cms_enabled: z.boolean().nullish(),
  is_pdf_editor_enabled: z.boolean().nullish(),
  is_fax_support_enabled: z.boolean().nullish(),
  ai_features_enabled: z.boolean().nullish(),
  is_operation_support_activated: z.boolean().nullish(),
  is_phone_recording_support_activated: z.boolean().nullish(),
  is_investor_profile_enabled: z.boolean().nullish(),
  is_compliance_enabled: z.boolean().nullish(),
  is_attachment_send_enabled: z.boolean().nullish(),
});

export type Team = z.infer<typeof teamSchema>;

export const aiConfigSchema = z.object({ enabled: z.boolean(), consented: z.boolean() });

export function aiGate(team: { loading: boolean; failed: boolean; ai: boolean }, config: { loading: boolean; failed: boolean; enabled?: boolean; consented?: boolean }): AiGate {
  if (team.loading || config.loading) return 'loading';
  // Flags that could not be read say nothing about the team: a failed read is a load error (with a
  // retry), never "AI is not offered", which would block recording on a bad network.
  if (team.failed) return 'error';
  if (!team.ai) return 'disabled';
  if (config.failed) return 'error';
  if (!config.enabled) return 'off';
  if (!config.consented) return 'consent';
  return 'ready';
}

/** The recording block reason's catalogue key; undefined leaves the reason as it is. */
export function blockReasonKey(gate: AiGate): string | null | undefined {
  switch (gate) {
    case 'disabled':
      return 'recording_blocked_ai_disabled';
    case 'off':
      return 'recording_blocked_ai_off';
    case 'consent':
      return 'recording_blocked_consent';
    case 'ready':
      return null;
    default:
      return undefined;
  }
}
