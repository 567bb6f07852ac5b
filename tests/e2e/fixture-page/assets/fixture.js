// Stand-in page for the end-to-end harness while the real interface is not embedded: boots like
// the real page (bootstrap, event subscriptions, launch drain) and records what it sees.
const log = (window.__fixture = { events: [], snapshot: null, error: null, intents: [] });
const bridge = window.__QUELLORA__;
const app = document.getElementById('app');
const show = () => {
  app.textContent = JSON.stringify({ booted: log.snapshot !== null, error: log.error, events: log.events.length });
};
async function boot() {
  for (const name of ['state-changed', 'worker-message', 'native-menu-action', 'launch-intent-available', 'drag-drop']) {
    await bridge.listen(name, (payload) => {
      log.events.push({ name, payload });
      show();
    });
  }
  log.snapshot = await bridge.invoke('bootstrap', {});
  log.intents.push(...(await bridge.invoke('take_launch_intents', {})));
}
boot().catch((e) => { log.error = String(e); }).finally(show);
