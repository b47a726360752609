// Virtual media: the image store, URL downloads, the Ventoy drive and the connection to the
// target, as the media panel calls them.
import { del, get, post, readAnswer } from './api';
export { formatBytes } from './systemInfo';

export interface ImageInfo {
  id: string;
  name: string;
  size: number;
  created_at: string;
}

export interface DriveInfo {
  size: number;
  used: number;
  free: number;
  initialized: boolean;
}

export type MsdMode = 'none' | 'image' | 'drive' | 'nbd';

export interface MsdState {
  available: boolean;
  mode: MsdMode;
  connected: boolean;
  current_image: ImageInfo | null;
  drive_info: DriveInfo | null;
}

export interface MsdStatus {
  available: boolean;
  state: MsdState;
}

export interface NbdStatus {
  active: boolean;
  session: unknown;
}

export interface DriveItem {
  path: string;
  name: string;
  size: number;
  is_dir: boolean;
  modified: string | null;
}

/** The data of an "msd.download_progress" event, and the answer that starts a download. */
export interface DownloadProgress {
  download_id: string;
  url: string;
  filename: string;
  bytes_downloaded: number;
  total_bytes: number | null;
  progress_pct: number | null;
  status: string;
}

export interface Transfer {
  name: string;
  loaded: number;
  total: number | null;
}

export type ConnectAs = 'cdrom' | 'disk' | 'disk-ro';

export const msdStatus = () => get<MsdStatus>('/api/msd/status');
export const nbdStatus = () => get<NbdStatus>('/api/msd/nbd/status');
export const listImages = () => get<ImageInfo[]>('/api/msd/images');
export const deleteImage = (id: string) => del(`/api/msd/images/${encodeURIComponent(id)}`);
export const disconnect = () => post('/api/msd/disconnect');
export const connectDrive = () => post('/api/msd/connect', { mode: 'drive' });

export function connectImage(id: string, as: ConnectAs) {
  return post('/api/msd/connect', { mode: 'image', image_id: id, cdrom: as === 'cdrom', read_only: as !== 'disk' });
}

export function startDownload(url: string, filename: string) {
  return post<DownloadProgress>('/api/msd/images/download', { url, filename: filename.trim() || null });
}
export const cancelDownload = (id: string) => post('/api/msd/images/download/cancel', { download_id: id });

export const driveInfo = () => get<DriveInfo>('/api/msd/drive');
export const initDrive = (sizeMb: number) => post<DriveInfo>('/api/msd/drive/init', { size_mb: sizeMb });
export const deleteDrive = () => del('/api/msd/drive');
export const listDriveFiles = () => get<DriveItem[]>('/api/msd/drive/files');
export const makeDriveDir = (path: string) => post(`/api/msd/drive/mkdir/${drivePath(path)}`);
export const deleteDriveEntry = (path: string) => del(`/api/msd/drive/files/${drivePath(path)}`);
export const driveFileUrl = (path: string) => `/api/msd/drive/files/${drivePath(path)}`;

/** A path inside the drive as the URL's rest-of-path: each component escaped, no leading slash. */
export function drivePath(path: string): string {
  return path
    .split('/')
    .filter((part) => part !== '')
    .map(encodeURIComponent)
    .join('/');
}

export interface Upload<T> {
  done: Promise<T>;
  abort: () => void;
}

/**
 * Sends one file as the "file" part of a multipart form. XMLHttpRequest, not fetch: only it
 * reports how much of the body has gone out.
 */
export function uploadFile<T>(url: string, file: File, progress: (sent: number, total: number) => void): Upload<T> {
  const xhr = new XMLHttpRequest();
  const done = new Promise<T>((resolve, reject) => {
    xhr.upload.onprogress = (e) => progress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      try {
        resolve(readAnswer<T>(xhr.status, xhr.statusText, xhr.responseText));
      } catch (e) {
        reject(e);
      }
    };
    xhr.onerror = () => reject(new Error('Upload failed: the connection was lost'));
    xhr.onabort = () => reject(new Error('Upload cancelled'));
  });
  const form = new FormData();
  form.append('file', file, file.name);
  xhr.open('POST', url);
  xhr.send(form);
  return { done, abort: () => xhr.abort() };
}

export const uploadImage = (file: File, progress: (sent: number, total: number) => void) =>
  uploadFile<ImageInfo>('/api/msd/images', file, progress);

export const uploadDriveFile = (file: File, progress: (sent: number, total: number) => void) =>
  uploadFile<{ message: string }>('/api/msd/drive/files?path=/', file, progress);

/** The percentage a transfer has reached, or null while its size is unknown. */
export function percentOf(loaded: number, total: number | null): number | null {
  if (!total || total <= 0) return null;
  return Math.min(100, Math.max(0, (loaded / total) * 100));
}

export interface DownloadView {
  id: string;
  name: string;
  loaded: number;
  total: number | null;
  /** "running" until the server reports the end. */
  state: 'running' | 'completed' | 'failed';
  error: string | null;
}

/**
 * Folds one progress event into the panel's downloads: ids the panel did not start are kept
 * too (another browser's downloads show as well). Returns the download as it now stands.
 */
export function applyDownloadEvent(downloads: Map<string, DownloadView>, event: DownloadProgress): DownloadView {
  const previous = downloads.get(event.download_id);
  // A download that fails at once can report its end before the answer that started it: the
  // later "started" must not bring back a running bar that nothing will ever finish.
  const failed = event.status.startsWith('failed');
  if (previous && previous.state !== 'running' && !failed && event.status !== 'completed') return previous;
  const view: DownloadView = {
    id: event.download_id,
    name: event.filename,
    // The failure event carries no byte count: the bar stays where it stopped.
    loaded: failed ? (previous?.loaded ?? 0) : event.bytes_downloaded,
    total: event.total_bytes ?? previous?.total ?? null,
    state: event.status === 'completed' ? 'completed' : failed ? 'failed' : 'running',
    error: failed ? event.status.replace(/^failed:?\s*/, '') || 'Download failed' : null,
  };
  downloads.set(view.id, view);
  return view;
}
