// The companion programs as the extension API shows them, and the settings changes the page sends.

export type ExtensionId = 'ttyd' | 'gostc' | 'easytier';
export const EXTENSION_IDS: ExtensionId[] = ['ttyd', 'gostc', 'easytier'];

export type ExtensionStatus = { state: 'unavailable' } | { state: 'stopped' } | { state: 'running'; data: { pid: number } };

export interface TtydConfig {
  enabled: boolean;
  shell: string;
}
export interface GostcConfig {
  enabled: boolean;
  addr: string;
  tls: boolean;
}
export interface EasytierConfig {
  enabled: boolean;
  network_name: string;
  peer_urls: string[];
  virtual_ip: string | null;
}

export interface ExtensionInfo<C> {
  available: boolean;
  status: ExtensionStatus;
  config: C;
}
export interface ExtensionList {
  ttyd: ExtensionInfo<TtydConfig>;
  gostc: ExtensionInfo<GostcConfig>;
  easytier: ExtensionInfo<EasytierConfig>;
}

export const TITLES: Record<ExtensionId, string> = {
  ttyd: 'Web terminal (ttyd)',
  gostc: 'GOSTC tunnel',
  easytier: 'EasyTier network',
};

export function statusText(info: { available: boolean; status: ExtensionStatus }): string {
  if (!info.available || info.status.state === 'unavailable') return 'not installed';
  if (info.status.state === 'running') return `running (pid ${info.status.data.pid})`;
  return 'stopped';
}

export function isRunning(status: ExtensionStatus): boolean {
  return status.state === 'running';
}

/** One address per line; blank lines and surrounding blanks dropped. */
export function parsePeerUrls(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

/** The members that differ from what the server holds; a secret only when one was typed. */
export function settingsChanges(
  loaded: Record<string, unknown>,
  form: Record<string, unknown>,
  secretName?: string,
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(form)) {
    if (key === secretName) {
      if (typeof value === 'string' && value !== '') out[key] = value;
      continue;
    }
    if (JSON.stringify(value) !== JSON.stringify(loaded[key])) out[key] = value;
  }
  return out;
}
