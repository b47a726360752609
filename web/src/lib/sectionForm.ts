// One configuration section on a settings page: loaded by GET, changed by a PATCH of only the
// members that differ, with the page's "Saved" / error line.
import { ref, type Ref } from 'vue';
import { errorMessage, get, patch } from './api';

export interface SectionForm<T> {
  loaded: Ref<T | null>;
  error: Ref<string>;
  saved: Ref<string>;
  busy: Ref<boolean>;
  load: () => Promise<void>;
  save: (body: Record<string, unknown>, savedText?: string) => Promise<void>;
}

/**
 * `show` puts a stored section into the page's form. A failed PATCH reloads the section: some
 * are stored although applying them failed, and the page must show what is stored.
 */
export function useSectionForm<T>(path: string, show: (config: T) => void): SectionForm<T> {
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
    if (!Object.keys(body).length) {
      saved.value = 'Nothing changed';
      return;
    }
    busy.value = true;
    try {
      take(await patch<T>(path, body));
      saved.value = savedText;
    } catch (e) {
      error.value = errorMessage(e);
      await get<T>(path).then(take, () => undefined);
    } finally {
      busy.value = false;
    }
  }

  return { loaded, error, saved, busy, load, save };
}
