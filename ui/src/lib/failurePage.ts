// The last-resort page for failures before the interface is running.

export const MOUNT_POINT_MISSING = 'Quellora frontend mount point is missing';

export function failureText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

export function showFailurePage(error: unknown, doc: Document = document): void {
  const target = doc.getElementById('app');
  if (!target) return;
  target.replaceChildren();
  const main = doc.createElement('main');
  main.className = 'startup-failure';
  const heading = doc.createElement('h1');
  heading.textContent = 'Quellora could not open';
  const text = doc.createElement('p');
  text.textContent = 'The interface failed before connecting to the local inference engine. No media was changed.';
  const detail = doc.createElement('pre');
  detail.textContent = failureText(error);
  main.append(heading, text, detail);
  target.append(main);
}
