// The online update as the server reports it: the overview of a channel and the status of an
// upgrade, which the page polls while one runs.
import { explainError } from './formErrors';

export type Channel = 'stable' | 'beta';
export type UpgradePhase =
  | 'idle'
  | 'checking'
  | 'downloading'
  | 'verifying'
  | 'installing'
  | 'restarting'
  | 'success'
  | 'failed';

export interface ReleaseNote {
  version: string;
  published_at: string;
  notes: string[];
}

export interface UpdateOverview {
  success: boolean;
  current_version: string;
  channel: Channel;
  latest_version: string | null;
  upgrade_available: boolean;
  target_version: string | null;
  notes_between: ReleaseNote[];
  /** Present, and false, only when no update server is set: then nothing was looked up. */
  update_server_configured?: false;
}

export interface UpgradeStatus {
  success: boolean;
  phase: UpgradePhase;
  progress: number;
  current_version: string;
  target_version?: string;
  message?: string;
  last_error?: string;
}

const LABELS: Record<UpgradePhase, string> = {
  idle: 'Idle',
  checking: 'Checking for updates',
  downloading: 'Downloading',
  verifying: 'Verifying',
  installing: 'Installing',
  restarting: 'Restarting',
  success: 'Done',
  failed: 'Failed',
};

export function phaseLabel(phase: UpgradePhase): string {
  return LABELS[phase] ?? phase;
}

/** An upgrade is under way: the page keeps polling and offers no second one. */
export function upgradeRunning(status: UpgradeStatus | null): boolean {
  return !!status && !['idle', 'success', 'failed'].includes(status.phase);
}

/** The progress bar's width in percent, kept within 0..100. */
export function progressPercent(status: UpgradeStatus | null): number {
  if (!status) return 0;
  return Math.max(0, Math.min(100, Math.round(status.progress)));
}

/** The status line: the server's own step text, the error of a failed upgrade first. */
export function statusLine(status: UpgradeStatus): string {
  if (status.phase === 'failed') return explainError(status.last_error ?? status.message ?? 'Upgrade failed');
  const target = status.target_version ? ` ${status.target_version}` : '';
  return status.message ?? `${phaseLabel(status.phase)}${target}`;
}

/**
 * After a "restarting" status the server goes away and comes back as a new process, whose status
 * starts at idle again: the upgrade is over when an answer comes from that process.
 */
export function restartFinished(before: UpgradeStatus | null, now: UpgradeStatus): boolean {
  return before?.phase === 'restarting' && now.phase === 'idle';
}
