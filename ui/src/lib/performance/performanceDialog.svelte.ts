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

  copyDiagnostics = async (): Promise<void> => {
    // A text from an earlier copy is not this fetch's: a failed fetch shows its error instead.
    this.app.diagnosticsText = '';
    try {
      this.app.diagnosticsText = await api.diagnosticSummary();
      await navigator.clipboard.writeText(this.app.diagnosticsText);
      this.app.showDialog('Diagnostics copied', 'Private file paths and media names were intentionally omitted.');
    } catch (error) {
      this.app.showDialog('Diagnostics', this.app.diagnosticsText || errorText(error));
    }
  };
}
