import { describe, expect, it } from 'vitest';
import { progressPercent, restartFinished, statusLine, upgradeRunning, type UpgradeStatus } from '../src/lib/update';

const status = (over: Partial<UpgradeStatus>): UpgradeStatus => ({
  success: true,
  phase: 'idle',
  progress: 0,
  current_version: '0.2.2',
  ...over,
});

describe('upgrade status', () => {
  it.each([
    ['idle', false],
    ['checking', true],
    ['downloading', true],
    ['verifying', true],
    ['installing', true],
    ['restarting', true],
    ['failed', false],
    ['success', false],
  ] as const)('%s is running: %s', (phase, running) => {
    expect(upgradeRunning(status({ phase }))).toBe(running);
  });

  it('shows the error of a failed upgrade, else the step text', () => {
    const failed = status({ phase: 'failed', success: false, message: 'Internal error: x', last_error: 'Internal error: x' });
    expect(statusLine(failed)).toBe('x');
    expect(statusLine(status({ phase: 'downloading', message: 'Downloading binary (5 / 10 bytes)' }))).toBe(
      'Downloading binary (5 / 10 bytes)',
    );
    expect(statusLine(status({ phase: 'verifying', target_version: '1.0.0' }))).toBe('Verifying 1.0.0');
  });

  it('keeps the bar within 0..100', () => {
    expect(progressPercent(null)).toBe(0);
    expect(progressPercent(status({ progress: 72 }))).toBe(72);
    expect(progressPercent(status({ progress: 250 }))).toBe(100);
  });

  it('sees the restart end only when the new process answers idle', () => {
    const restarting = status({ phase: 'restarting', progress: 95 });
    expect(restartFinished(restarting, status({ phase: 'idle' }))).toBe(true);
    expect(restartFinished(restarting, restarting)).toBe(false);
    expect(restartFinished(status({ phase: 'failed' }), status({ phase: 'idle' }))).toBe(false);
    expect(restartFinished(null, status({ phase: 'idle' }))).toBe(false);
  });
});
