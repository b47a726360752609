// One configuration section on a settings page: loaded by GET, changed by a PATCH of only the
// members that differ, with the page's "Saved" / error line.
import { ref, type Ref } from 'vue';
import { errorMessage, get, patch } from './api';
import { afterRefusedSave, clearMarks } from './formErrors';

export interface SectionForm<T> {
  loaded: Ref<T | null>;
  error: Ref<string>;
  saved: Ref<string>;
  busy: Ref<boolean>;
  load: () => Promise<void>;
  save: (body: Record<string, unknown>, savedText?: string) => Promise<void>;
}

/**
 * `show` puts a stored section into the page's form. A refused PATCH keeps what the user typed
 * and shows the reason at its field; a section that was stored although applying it failed
 * is said to be saved but not applied. `fields` maps form field names to the words the server
 * uses for them in its refusals.
 */
export function useSectionForm<T>(path: string, show: (config: T) => void, fields: Record<string, string[]> = {}): SectionForm<T> {
  const loaded = ref<T | null>(null) as Ref<T | null>;
  const error = ref('');
  const saved = ref('');
  const busy = ref(false);

  function take(config: T) {
    loaded.value = config;
    show(config);
  }

  async function load() {
    try {
      take(await get<T>(path));
    } catch (e) {
      error.value = errorMessage(e);
    }
  }

  async function save(body: Record<string, unknown>, savedText = 'Saved') {
    error.value = '';
    saved.value = '';
    clearMarks(document);
    if (!Object.keys(body).length) {
      saved.value = 'Nothing changed';
      return;
    }
    busy.value = true;
    try {
      take(await patch<T>(path, body));
      saved.value = savedText;
    } catch (e) {
      const { text, stored } = await afterRefusedSave(e, body, () => get<T>(path), fields);
      if (stored) loaded.value = stored;
      error.value = text;
    } finally {
      busy.value = false;
    }
  }

  return { loaded, error, saved, busy, load, save };
}
