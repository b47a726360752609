// GET /api/info as the system page shows it.

export interface SystemInfo {
  version: string;
  build_date: string;
  initialized: boolean;
  disk_space?: { total: number; available: number; used: number };
  device_info: {
    hostname: string;
    cpu_model: string;
    cpu_usage: number | null;
    memory_total: number;
    memory_used: number;
    network_addresses: { interface: string; ip: string }[];
    serial_ports: string[];
  };
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

/** Binary units with one decimal from KiB on: 1536 is "1.5 KiB". */
export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}
