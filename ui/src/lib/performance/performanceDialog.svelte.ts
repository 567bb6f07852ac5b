// The performance dialog's page state and actions: the device for the next run, the download and
// start of a run, copying and exporting the result, and the diagnostic summary.
import { api, errorText, isCancelledDownload } from '../api';
import type { AppState } from '../appState.svelte';
import {
  BENCHMARK_MODEL_ID,
  benchmarkBlocker,
  benchmarkModel,
  benchmarkRunning,
  type BenchmarkRunState,
} from './benchmark';

export const SUMMARY_REFRESH_MS = 5000;
export const DIAGNOSTICS_NOT_COPIED =
  'The clipboard refused the copy. Select the summary below and copy it; private file paths and media names were omitted.';

export class PerformanceDialog {
  runState = $state<BenchmarkRunState>('idle');
  error = $state('');

  constructor(private readonly app: AppState) {}

  /** The device of the next run: the root keeps it, so it survives closing the dialog. */
  get benchmarkDevice(): string {
    return this.app.benchmarkDevice;
  }
  set benchmarkDevice(device: string) {
    this.app.benchmarkDevice = device;
  }

  run = async (): Promise<void> => {
    const snapshot = this.app.snapshot;
    if (this.runState !== 'idle' || benchmarkRunning(snapshot) || benchmarkBlocker(snapshot) !== '') return;
    const device = this.benchmarkDevice || 'cpu';
    this.error = '';
    try {
      if (!benchmarkModel(snapshot)?.installed) {
        this.runState = 'downloading';
        await api.downloadModel(BENCHMARK_MODEL_ID, false);
      }
      this.runState = 'starting';
      await api.startBenchmark(device);
      await this.app.reloadSnapshot();
    } catch (error) {
      // A cancelled download is the user's choice, not a failed start; the download's own answer
      // says so (a press that came after the download had finished must not hide the start's refusal).
      if (!isCancelledDownload(error)) this.error = `Benchmark could not start: ${errorText(error)}`;
    } finally {
      this.runState = 'idle';
    }
  };

  cancelDownload = (): void => {
    api.cancelDownload(BENCHMARK_MODEL_ID).catch(() => {});
  };

  private setMessage(message: string): void {
    this.app.messageDialog = { ...this.app.messageDialog, message };
  }

  copyJson = async (): Promise<void> => {
    const result = this.app.snapshot.latest_benchmark;
    if (!result) return;
    try {
      await navigator.clipboard.writeText(JSON.stringify(result, null, 2));
      this.setMessage('Benchmark JSON copied. The result remains local unless you share it.');
    } catch (error) {
      this.setMessage(`Could not copy benchmark JSON: ${errorText(error)}`);
    }
  };

  exportJson = async (): Promise<void> => {
    try {
      if (await api.exportBenchmark()) this.setMessage('Benchmark JSON exported. Quellora never uploads benchmark data.');
    } catch (error) {
      this.setMessage(`Could not export benchmark JSON: ${errorText(error)}`);
    }
  };

  /** Keeps the diagnostic summary at hand while the dialog shows: fetched now, then every
   * SUMMARY_REFRESH_MS. WebKit lets a click write the clipboard only from the click itself, not
   * after waiting for an answer. Returns the function that stops it. */
  watchSummary = (): (() => void) => {
    this.fetchSummary();
    const timer = setInterval(() => this.fetchSummary(), SUMMARY_REFRESH_MS);
    return () => {
      clearInterval(timer);
      this.summaryAsked += 1;
      this.summary = null;
      this.summaryFetch = null;
    };
  };

  private summary: { text: string } | { error: string } | null = null;
  private summaryFetch: Promise<void> | null = null;
  private summaryAsked = 0;

  private fetchSummary(): Promise<void> {
    const asked = ++this.summaryAsked;
    const current = () => asked === this.summaryAsked;
    // A failed refresh keeps the summary already at hand.
    const answer = api.diagnosticSummary().then(
      (text) => void (current() && (this.summary = { text })),
      (error) => void (current() && !(this.summary && 'text' in this.summary) && (this.summary = { error: errorText(error) })),
    );
    this.summaryFetch = answer;
    return answer;
  }

  copyDiagnostics = async (): Promise<void> => {
    // Written within the click when the summary is at hand; otherwise it is awaited first, and
    // the clipboard may then refuse the write.
    if (this.summary === null) await (this.summaryFetch ?? this.fetchSummary());
    const summary = this.summary ?? { error: 'The diagnostic summary is not available.' };
    if ('error' in summary) {
      this.app.diagnosticsText = '';
      this.app.showDialog('Diagnostics', summary.error);
      return;
    }
    this.app.diagnosticsText = summary.text;
    try {
      await navigator.clipboard.writeText(summary.text);
      this.app.showDialog('Diagnostics copied', 'Private file paths and media names were intentionally omitted.');
    } catch {
      // The text area shows the summary; the message says what to do with it.
      this.app.showDialog('Diagnostics', DIAGNOSTICS_NOT_COPIED);
    }
  };
}
