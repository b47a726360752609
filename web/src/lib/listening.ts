// Where the web server listens now, beside the stored settings, which the command line
// overrides (--address, --http-port, --https-port) and which a saved change replaces only at
// the next start.

export interface WebListen {
  http_port: number;
  https_port: number;
  bind_addresses: string[];
  bind_address: string;
  https_enabled: boolean;
  /** The endpoints the running server has bound, as "127.0.0.1:8080" or "[::1]:8443". */
  listening?: string[];
}

/** The stored addresses: the list, or the single address when the list is empty. */
export function storedAddresses(config: WebListen): string[] {
  return config.bind_addresses.length ? config.bind_addresses : [config.bind_address];
}

function endpoint(address: string, port: number): string {
  return address.includes(':') ? `[${address}]:${port}` : `${address}:${port}`;
}

/** The line under the address field; empty when the server did not say where it listens. */
export function listeningText(config: WebListen): string {
  const now = config.listening ?? [];
  if (!now.length) return '';
  const port = config.https_enabled ? config.https_port : config.http_port;
  const stored = [...new Set(storedAddresses(config).map((a) => endpoint(a, port)))];
  const said = `Listening now on ${now.join(', ')}`;
  if ([...now].sort().join(' ') === [...stored].sort().join(' ')) return `${said}.`;
  return `${said}, not on the stored ${stored.join(', ')}: the command line (--address, --http-port, --https-port) overrides the stored settings, and a saved change takes effect when the server restarts.`;
}
