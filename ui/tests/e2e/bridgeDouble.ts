// A scripted stand-in for the desktop shell's page bridge: records every invocation, answers
// commands from a script, and lets a test push events.
import type { Page } from '@playwright/test';

export interface BridgeScript {
  /** Answers by command name; { error } rejects with that text. */
  answers?: Record<string, unknown>;
  /** Answer delay in milliseconds by command name. */
  delays?: Record<string, number>;
  /** Leaves the first-run welcome notice unacknowledged (by default it was acknowledged). */
  firstRun?: boolean;
  /** Native choosers stay open until the test answers them (`answerChooser`). */
  holdChoosers?: boolean;
}

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
  at: number;
}

export async function installBridge(page: Page, script: BridgeScript): Promise<void> {
  await page.addInitScript((script: BridgeScript) => {
    const listeners = new Map<string, Set<(payload: unknown) => void>>();
    const w = window as unknown as Record<string, unknown>;
    if (!script.firstRun) {
      localStorage.setItem('quellora.welcome.seen', '1');
    }
    const calls: RecordedCall[] = [];
    const violations: string[] = [];
    w.__calls = calls;
    w.__violations = violations;
    w.__script = script;
    document.addEventListener('securitypolicyviolation', (event) =>
      violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
    const choosers: Array<(answer: unknown) => void> = [];
    w.__choosers = choosers;
    const chooser = (answer: unknown) =>
      script.holdChoosers ? new Promise((resolve) => choosers.push(resolve)) : Promise.resolve(answer);
    w.__emit = (event: string, payload: unknown) => {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    };
    w.__QUELLORA__ = {
      invoke(command: string, args: Record<string, unknown>) {
        calls.push({ command, args, at: performance.now() });
        const native = w.__nativeHandler as NativeHandler | undefined;
        if (typeof native === 'function') {
          return native(command, args).then((r) => ('error' in r ? Promise.reject(r.error) : r.answer));
        }
        const current = w.__script as BridgeScript;
        const answer = current.answers?.[command];
        const delay = current.delays?.[command] ?? 0;
        return new Promise((resolve, reject) => {
          setTimeout(() => {
            if (answer && typeof answer === 'object' && 'error' in (answer as object)) {
              reject((answer as { error: string }).error);
            } else resolve(structuredClone(answer ?? null));
          }, delay);
        });
      },
      listen(event: string, handler: (payload: unknown) => void) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler);
        return Promise.resolve(() => listeners.get(event)!.delete(handler));
      },
      dialog: {
        open: () => chooser((w.__script as { dialogAnswer?: unknown }).dialogAnswer ?? null),
        save: () => chooser(null),
      },
      path: { join: (...parts: string[]) => parts.join('/') },
      convertFileSrc: (path: string) => `http://asset.localhost/${encodeURIComponent(path)}`,
    };
  }, script);
}

type NativeHandler = (command: string, args: Record<string, unknown>) => Promise<{ answer?: unknown; error?: string }>;

/**
 * Answers every command from the test's own (stateful) handler instead of the script, with no
 * page timers in between, so the page's clock can stay paused. A thrown error rejects the call
 * with its message. Call before the page loads.
 */
export async function handleCommands(
  page: Page,
  handler: (command: string, args: Record<string, unknown>) => unknown,
): Promise<void> {
  await page.exposeFunction('__nativeHandler', async (command: string, args: Record<string, unknown>) => {
    try {
      return { answer: (await handler(command, args)) ?? null };
    } catch (error) {
      return { error: error instanceof Error ? error.message : String(error) };
    }
  });
}

export const calls = (page: Page) => page.evaluate(() => (window as unknown as { __calls: RecordedCall[] }).__calls);
export const violations = (page: Page) =>
  page.evaluate(() => (window as unknown as { __violations: string[] }).__violations);
export const emit = (page: Page, event: string, payload: unknown = null) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit(e, p), [
    event,
    payload,
  ] as const);
export const setAnswers = (page: Page, answers: Record<string, unknown>) =>
  page.evaluate((a) => {
    const w = window as unknown as { __script: BridgeScript };
    w.__script = { ...w.__script, answers: { ...w.__script.answers, ...a } };
  }, answers);
/** How many native choosers wait for an answer (with `holdChoosers`). */
export const openChoosers = (page: Page) =>
  page.evaluate(() => (window as unknown as { __choosers: unknown[] }).__choosers.length);
/** Answers the oldest open chooser as the user would. */
export const answerChooser = (page: Page, answer: unknown) =>
  page.evaluate((a) => (window as unknown as { __choosers: Array<(a: unknown) => void> }).__choosers.shift()!(a), answer);
