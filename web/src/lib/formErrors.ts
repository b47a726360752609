// The server's refusals as a settings form shows them: in words, at the field they are about,
// and told apart from a value that was saved but could not be applied.
import { errorMessage } from './api';

const KIND_PREFIXES = ['Authentication failed: ', 'Bad request: ', 'Configuration error: ', 'Video error: ', 'Audio error: ', 'Service unavailable: ', 'Internal error: '];

/** The server's reason without its error-kind prefix; a body the server could not read names
 * the member and what was wrong with it. */
export function explainError(message: string): string {
  const deserialize = /^Failed to deserialize the JSON body into the target type: (?:([\w.]+): )?(.*?)(?: at line \d+ column \d+)?$/.exec(message);
  if (deserialize) {
    const [, field, detail] = deserialize;
    return `${field ? `${field}: ` : ''}not an accepted value (${detail})`;
  }
  // Errors wrapped by the layers they passed through repeat their kind: each goes.
  let text = message;
  for (const prefix of KIND_PREFIXES) text = text.replaceAll(prefix, '');
  return text;
}

/**
 * The form field a refusal is about: a member name the message starts with ("fps: ..."), or
 * one of the fields' labels it mentions (`fields` maps a field's name to the words the server
 * uses for it); among several, one the save sent (`sent`). null when the message names none.
 */
export function fieldOfError(message: string, fields: Record<string, string[]>, sent: string[] = []): string | null {
  const text = explainError(message);
  const lead = /^([\w.]+): /.exec(text)?.[1];
  if (lead && lead in fields) return lead;
  const lower = text.toLowerCase();
  const found: { field: string; at: number }[] = [];
  for (const [field, words] of Object.entries(fields))
    for (const word of [field, ...words]) {
      const at = lower.indexOf(word.toLowerCase());
      if (at >= 0) found.push({ field, at });
    }
  const preferred = found.filter((f) => sent.includes(f.field));
  const pool = preferred.length ? preferred : found;
  pool.sort((a, b) => a.at - b.at);
  return pool[0]?.field ?? null;
}

/** Whether a refused save still stored every member it sent: saved, but not applied. */
export function savedDespiteError(sent: Record<string, unknown>, stored: unknown): boolean {
  if (!stored || typeof stored !== 'object' || !Object.keys(sent).length) return false;
  const now = stored as Record<string, unknown>;
  return Object.entries(sent).every(([key, value]) => {
    if (value && typeof value === 'object' && !Array.isArray(value)) return savedDespiteError(value as Record<string, unknown>, now[key]);
    return JSON.stringify(value ?? null) === JSON.stringify(now[key] ?? null);
  });
}

/**
 * Shows `message` at the input named `field` inside `root` until the user edits it; false when
 * there is no such input. The text sits on the field's label (CSS shows it), so the page's own
 * elements stay as Vue rendered them.
 */
export function markField(root: ParentNode | null, field: string | null, message: string): boolean {
  if (!root || !field) return false;
  const input = root.querySelector<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>(`[name="${CSS.escape(field)}"]`);
  if (!input) return false;
  const holder = input.closest('label') ?? input.parentElement ?? input;
  holder.setAttribute('data-error', message);
  input.setAttribute('aria-invalid', 'true');
  const clear = () => {
    holder.removeAttribute('data-error');
    input.removeAttribute('aria-invalid');
  };
  input.addEventListener('input', clear, { once: true });
  input.addEventListener('change', clear, { once: true });
  return true;
}

/** Clears every mark `markField` left inside `root` (a new save starts clean). */
export function clearMarks(root: ParentNode | null): void {
  root?.querySelectorAll('[data-error]').forEach((e) => e.removeAttribute('data-error'));
  root?.querySelectorAll('[aria-invalid]').forEach((e) => e.removeAttribute('aria-invalid'));
}

/** A refusal shown at its field when one is named; the returned text is for the form's line. */
export function showRefusal(root: ParentNode | null, message: string, fields: Record<string, string[]>, sent: string[] = []): string {
  const text = explainError(message);
  markField(root, fieldOfError(message, fields, sent), text);
  return text;
}

/**
 * After a refused save of `sent`: the reason shown at its field, and the section read again
 * (null when it cannot be read) to be the base of the next save while the form keeps its
 * edits. `text` says "Saved, but not applied" when the section was stored all the same.
 */
export async function afterRefusedSave<T>(
  error: unknown,
  sent: Record<string, unknown>,
  reload: () => Promise<T>,
  fields: Record<string, string[]>,
): Promise<{ text: string; stored: T | null; saved: boolean }> {
  const reason = showRefusal(document, errorMessage(error), fields, Object.keys(sent));
  const stored = await reload().catch(() => null);
  const saved = stored !== null && savedDespiteError(sent, stored);
  return { text: saved ? `Saved, but not applied: ${reason}` : reason, stored, saved };
}
