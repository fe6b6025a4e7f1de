// The pushes of the main window: what the backend's services need of the settings, sent once at
// start (before the settings have loaded, so the backend first hears the "off" state) and again
// whenever a watched field changes.
import type { Invoke } from '../backend/invoke';
import type { CatalogStore, DesktopSettings } from './settings';
import { DEFAULT_EDGE_MODEL, DEFAULT_TRANSCRIBE_MODEL } from './settings';

export interface PushDeps {
  invoke: Invoke;
  isDesktop: boolean;
  catalog: CatalogStore;
  /** Raises the warm-up failure notification. */
  notifyWarmupFailed(message: string): void;
}

type Watch = (settings: DesktopSettings | null) => string;

const watch =
  (...fields: Array<keyof DesktopSettings>): Watch =>
  (settings) =>
    JSON.stringify(settings === null ? null : fields.map((field) => settings[field]));

export function createPushes(deps: PushDeps) {
  const { invoke, isDesktop, catalog } = deps;
  const ignore = (command: string, args?: Record<string, unknown>) => invoke(command, args).catch(() => {});
  let lastWarmupError: string | null = null;

  async function inference(settings: DesktopSettings | null): Promise<void> {
    if (!isDesktop) return;
    if (!settings || !settings.edgeInferenceEnabled) {
      await ignore('inference_unload');
      return;
    }
    const model = settings.edgeModel || DEFAULT_EDGE_MODEL;
    const opts = { ctxSize: settings.edgeContextSize, flashAttn: settings.edgeFlashAttn, kvCacheType: settings.edgeKvCacheType };
    await ignore('edge_inference_set_config', { model, opts });
    let info: { gpu_name?: string } | null = null;
    try {
      info = await invoke<{ gpu_name?: string }>('system_info');
    } catch {
      info = null;
    }
    if (!info?.gpu_name) return;
    try {
      await invoke('inference_warmup', { id: model, opts });
      lastWarmupError = null;
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      if (text !== lastWarmupError) deps.notifyWarmupFailed(text);
      lastWarmupError = text;
    }
  }

  async function transcription(settings: DesktopSettings | null): Promise<void> {
    if (!isDesktop) return;
    if (settings?.edgeTranscriptionEnabled)
      await ignore('edge_transcription_start', { model: settings.edgeTranscribeModel || DEFAULT_TRANSCRIBE_MODEL });
    else await ignore('edge_transcription_stop');
  }

  async function tools(settings: DesktopSettings | null): Promise<void> {
    await ignore('mcp_sync_servers', { servers: settings?.edgeToolsEnabled ? settings.edgeMcpServers : [] });
  }

  async function catalogActivation(settings: DesktopSettings | null): Promise<void> {
    try {
      await invoke('secrets_set_catalog', { enabled: settings?.edgeToolsEnabled ?? false });
    } catch {
      catalog.markActivationError();
    }
  }

  async function screenshots(settings: DesktopSettings | null): Promise<void> {
    await ignore('edge_set_screenshot_consent', { enabled: !!settings && settings.edgeToolsEnabled && settings.edgeScreenshotEnabled });
  }

  // Inference watches the whole record: any change of the settings may change its options.
  const pushes: Array<[Watch, (settings: DesktopSettings | null) => Promise<void>]> = [
    [(settings) => JSON.stringify(settings), inference],
    [watch('edgeTranscriptionEnabled', 'edgeTranscribeModel'), transcription],
    [watch('edgeToolsEnabled', 'edgeMcpServers'), tools],
    [watch('edgeToolsEnabled', 'secretAliases'), catalogActivation],
    [watch('edgeToolsEnabled', 'edgeScreenshotEnabled'), screenshots],
  ];
  const last: Array<string | undefined> = pushes.map(() => undefined);

  /** Sends every push whose watched fields changed since the last call (all of them the first time). */
  return async function apply(settings: DesktopSettings | null): Promise<void> {
    const runs: Promise<void>[] = [];
    pushes.forEach(([key, push], index) => {
      const now = key(settings);
      if (now === last[index]) return;
      last[index] = now;
      runs.push(push(settings));
    });
    await Promise.all(runs);
  };
}
