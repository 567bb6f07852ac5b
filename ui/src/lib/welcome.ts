// The welcome notice's memory and texts: shown until acknowledged, remembered in local storage.

export const WELCOME_SEEN_KEY = 'quellora.welcome.seen';

/** Whether the notice was acknowledged; an unreadable store counts as not seen. */
export function welcomeSeen(storage: Pick<Storage, 'getItem'> | undefined): boolean {
  try {
    return storage?.getItem(WELCOME_SEEN_KEY) === '1';
  } catch {
    return false;
  }
}

/** Remembers the acknowledgement; a failing write only means the notice returns next time. */
export function rememberWelcomeSeen(storage: Pick<Storage, 'setItem'> | undefined): void {
  try {
    storage?.setItem(WELCOME_SEEN_KEY, '1');
  } catch {
    // ignored: the notice shows again at the next start
  }
}

/** The update-count sentence, or null when updates are not configured or a store manages them. */
export function updateCountSentence(
  updates: { configured: boolean; managed_by_store: boolean } | null,
  anonymousUpdateCount: boolean,
  platform: string,
): string | null {
  if (!updates?.configured || updates.managed_by_store) return null;
  if (!anonymousUpdateCount) return 'The anonymous update-check count is off.';
  const menu = /Mac/.test(platform) ? 'Quellora' : 'Help';
  return (
    'At launch Quellora checks for updates and sends an anonymous count: app version, platform and channel, ' +
    `with no files, names or identifiers. You can turn it off under Check for Updates in the ${menu} menu.`
  );
}
