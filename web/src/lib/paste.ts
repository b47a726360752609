// Typing pasted text on the remote machine, one character at a time, so that it can be stopped
// between two characters without leaving a key down.

export type PasteEnd = 'done' | 'stopped' | 'disconnected';

export class PasteTyper {
  private stopping = false;
  private running = false;

  /**
   * `send` returns false when the input channel is closed. `paceMs` spaces the messages so a
   * host that polls slowly sees every key-up.
   */
  constructor(
    private readonly send: (message: Uint8Array) => boolean,
    private readonly onProgress: (typed: number, total: number) => void,
    private readonly paceMs = 8,
  ) {}

  get busy(): boolean {
    return this.running;
  }

  async type(strokes: Uint8Array[][]): Promise<PasteEnd> {
    this.stopping = false;
    this.running = true;
    try {
      this.onProgress(0, strokes.length);
      for (let i = 0; i < strokes.length; i++) {
        if (this.stopping) return 'stopped';
        for (const message of strokes[i]) {
          // A closed channel mid-character leaves nothing held: the server releases all keys
          // when its input socket closes.
          if (!this.send(message)) return 'disconnected';
          await new Promise((r) => setTimeout(r, this.paceMs));
        }
        this.onProgress(i + 1, strokes.length);
      }
      return 'done';
    } finally {
      this.running = false;
    }
  }

  /** Ends the typing after the character being typed. */
  stop(): void {
    this.stopping = true;
  }
}
