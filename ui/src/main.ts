// Mounts the interface. Failures before the page is running replace it with the failure page;
// once it runs, an unexpected error is reported in the message dialog and the page keeps working.
import { mount } from 'svelte';
import globalStyles from './styles/global.css?inline';
import App from './App.svelte';
import { AppState } from './lib/appState.svelte';
import { errorText } from './lib/api';
import { MOUNT_POINT_MISSING, showFailurePage } from './lib/failurePage';

let running: AppState | null = null;

function report(error: unknown): void {
  if (running) running.showDialog('Something went wrong', errorText(error));
  else showFailurePage(error);
}

window.addEventListener('error', (event) => report(event.error ?? event.message));
window.addEventListener('unhandledrejection', (event) => report(event.reason));

const style = document.createElement('style');
style.textContent = globalStyles;
document.head.append(style);

const target = document.getElementById('app');
if (!target) throw new Error(MOUNT_POINT_MISSING);
target.replaceChildren();
try {
  const state = new AppState();
  mount(App, { target, props: { app: state } });
  running = state;
} catch (error) {
  showFailurePage(error);
}
