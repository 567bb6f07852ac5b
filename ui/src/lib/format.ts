// Size and duration texts used wherever the page shows a byte count or a duration.

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '—';
  // Floating log can land just under a whole number at exact powers of 1024; correct it.
  let index = Math.floor(Math.log(bytes) / Math.log(1024));
  if (index < 0) index = 0;
  while (index < 4 && bytes >= 1024 ** (index + 1)) index += 1;
  while (index > 0 && bytes < 1024 ** index) index -= 1;
  index = Math.min(index, 4);
  const value = bytes / 1024 ** index;
  const text = index >= 3 ? (Math.round(value * 10) / 10).toFixed(1) : String(Math.round(value));
  return `${text} ${BYTE_UNITS[index]}`;
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '—';
  const n = Math.round(seconds);
  if (n >= 86_400) return `${Math.floor(n / 86_400)}d ${Math.floor((n % 86_400) / 3_600)}h`;
  if (n >= 3_600) return `${Math.floor(n / 3_600)}h ${Math.floor((n % 3_600) / 60)}m`;
  if (n >= 60) return `${Math.floor(n / 60)}:${String(n % 60).padStart(2, '0')}`;
  return `${n}s`;
}
