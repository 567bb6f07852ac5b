// Values the root component feeds the preview pane about results: the enhanced picture to compare
// with, the key of the image-comparison request, the comparison error, the newest video output and
// the name of the model at work.
import type { AppSnapshot, JobRecord, MediaItem } from '../types';

/** The newest completed job of the item that left an output file. */
export function newestOutputJob(snapshot: AppSnapshot, item: MediaItem): JobRecord | null {
  return snapshot.jobs.find((job) => job.media_id === item.id && job.status === 'completed' && job.output_path !== '') ?? null;
}

export function resultPreviewFor(snapshot: AppSnapshot, selected: MediaItem | null, activeMediaId: string | null): string {
  if (!selected || selected.id === activeMediaId) return '';
  const runtime = snapshot.runtime;
  const newest = newestOutputJob(snapshot, selected);
  if (newest && runtime.comparison_media_id === selected.id && runtime.comparison_output_path === newest.output_path) {
    return runtime.comparison_preview_data_url ?? '';
  }
  if (!runtime.result_preview_data_url || runtime.active_job_id !== '') return '';
  const last = snapshot.jobs.find((job) => job.status === 'completed' && job.output_path === runtime.last_output_path);
  return last?.media_id === selected.id ? runtime.result_preview_data_url : '';
}

/** "{media id}:{output path}" while an image result can be compared, else empty. */
export function imageComparisonKey(snapshot: AppSnapshot, selected: MediaItem | null, activeMediaId: string | null): string {
  if (!selected || selected.kind !== 'image' || selected.id === activeMediaId) return '';
  if (snapshot.runtime.worker !== 'ready') return '';
  const newest = newestOutputJob(snapshot, selected);
  return newest ? `${selected.id}:${newest.output_path}` : '';
}

export function comparisonErrorFor(localError: string, snapshot: AppSnapshot, selected: MediaItem | null): string {
  if (localError) return localError;
  const runtime = snapshot.runtime;
  return selected && runtime.comparison_media_id === selected.id ? runtime.comparison_error ?? '' : '';
}

export function completedVideoOutput(snapshot: AppSnapshot, selected: MediaItem | null, activeMediaId: string | null): string {
  if (!selected || selected.kind !== 'video' || selected.id === activeMediaId) return '';
  return newestOutputJob(snapshot, selected)?.output_path ?? '';
}

export function previewModelLabel(snapshot: AppSnapshot): string {
  const settings = snapshot.settings;
  if (settings.task === 'edit') {
    return snapshot.edit.models.find((m) => m.model_id === settings.edit_model_id)?.name || 'Editing model';
  }
  if (settings.task === 'video' && settings.selected_video_model_id && settings.selected_video_model_id !== 'frame_by_frame') {
    return snapshot.catalog.video_models.find((m) => m.model_id === settings.selected_video_model_id)?.name || 'Video model';
  }
  return snapshot.catalog.models.find((m) => m.model_id === settings.selected_model_id)?.name || 'Model';
}
