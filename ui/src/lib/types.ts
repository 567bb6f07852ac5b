// Records the native side sends to the page. Keys are the native JSON keys; the page reads them
// as plain objects and copies them, so the records stay open to keys the page does not use.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

export interface MediaItem {
  id: string;
  path: string;
  name: string;
  kind: string;
  width: number;
  height: number;
  frame_count: number;
  fps: number;
  duration_seconds: number;
  /** The address of the stored preview ("/media-preview/{id}?v={revision}"), '' when there is none. */
  preview_data_url: string;
  probe_status: string;
  hdr_format: string;
  audio_warning: string;
  error: string;
  selected: boolean;
  // Page-only: the last probe phase reported by the engine and when probing was first seen.
  probe_stage?: string;
  probe_started_at?: number;
}

export interface JobRecord {
  id: string;
  media_id: string;
  media_name: string;
  media_kind: string;
  status: string;
  progress: number;
  output_path: string;
  error: string;
  created_at: number;
  work_key: string;
  work_units: number;
  elapsed_seconds: number;
}

/** The jobs the queue ran since it was last idle; the native side ends each run from this tally. */
export interface RunTally {
  written: number;
  /** Failed at dispatch or in the engine, or stopped by an engine exit; cancelled jobs are not counted. */
  failed: number;
  first_failed_name: string;
  first_failure: string;
  /** The job counted last: a copy that has counted it already does not count it again. */
  last_job_id: string;
  ended: boolean;
}

export interface RuntimeStatus {
  video_memory: JsonObject | null;
  worker: string;
  active_job_id: string;
  status_title: string;
  status_detail: string;
  progress: number;
  last_output_path: string;
  result_preview_data_url: string;
  comparison_media_id: string;
  comparison_output_path: string;
  comparison_preview_data_url: string;
  comparison_error: string;
  download_model_id: string;
  download_progress: number;
  elapsed_seconds: number;
  estimated_remaining_seconds: number;
  throughput: number;
  throughput_unit: string;
  active_tile_size: number;
  device_free_memory: number;
  device_allocated_memory: number;
  live_system_ram_available: number;
  live_memory_pressure_percent: number;
  thermal_status: string;
  run: RunTally;
}

export interface UiSettings {
  interface_scale: number;
  batch_mode: boolean;
  task: string;
  selected_model_id: string;
  selected_video_model_id: string;
  preprocess_model_id: string;
  custom_model_path: string;
  output_scale: number;
  output_directory: string;
  output_format: string;
  preserve_metadata: boolean;
  jpeg_quality: number;
  device_id: string;
  tile_size: number;
  halo: number;
  precision: string;
  safe_memory: boolean;
  deflicker: boolean;
  deflicker_window: number;
  video_container: string;
  video_codec: string;
  automatic_video_format?: boolean;
  external_ffmpeg_path: string;
  video_hdr_mode: string;
  video_target_resolution?: number;
  video_low_memory?: boolean;
  video_crf: number;
  neural_engine?: boolean;
  anonymous_update_count: boolean;
  enable_face_model: boolean;
  face_fidelity: number;
  enable_live_preview: boolean;
  allow_unsafe_pickle_model: boolean;
  quality: string;
  content: string;
  fixes: string[];
  preset_pins: Record<string, string>;
  edit_model_id: string;
  edit_max_dimension: number;
  edit_steps: number;
  edit_seed: number;
}

export interface CatalogModel {
  model_id: string;
  name: string;
  display_name?: string;
  architecture: string;
  native_scale: number;
  purposes: string[];
  installed: boolean;
  installed_path?: string;
  /** Set natively when this build can never fetch or verify the model's file: the refusal's text. */
  unavailable_reason?: string;
  [key: string]: JsonValue | undefined;
}

export interface ModelFile {
  role: string;
  filename: string;
  size_bytes: number;
  sha256: string;
  download_url: string;
}

export interface CatalogVideoModel {
  model_id: string;
  name: string;
  files?: ModelFile[];
  total_size_bytes: number;
  installed: boolean;
  installed_path?: string;
  unavailable_reason?: string;
  [key: string]: JsonValue | ModelFile[] | undefined;
}

export interface CatalogManifest {
  schema_version: number;
  catalog_revision: string;
  models: CatalogModel[];
  video_models: CatalogVideoModel[];
}

export interface EditModel {
  model_id: string;
  name: string;
  family: string;
  quantization: string;
  files: ModelFile[];
  min_unified_memory_gb: number;
  min_vram_gb: number;
  default_steps: number;
  cfg_scale: number;
  license_name: string;
  license_url: string;
  source_url: string;
  terms_acceptance_required: boolean;
  automated_download_allowed: boolean;
  installed: boolean;
  total_size_bytes: number;
  unavailable_reason?: string;
  [key: string]: JsonValue | ModelFile[] | undefined;
}

export interface EditSetup {
  models: EditModel[];
  runtime_path: string;
}

export interface DeviceInfo {
  id: string;
  type: string;
  name: string;
  total_memory: number;
  free_memory: number;
  supports_fp16: boolean;
  [key: string]: JsonValue | undefined;
}

export interface CapabilityInfo {
  system_ram_total: number;
  system_ram_available: number;
  system_memory_pressure_percent: number;
  system_memory_pressure_level: string;
  devices: DeviceInfo[];
  [key: string]: JsonValue | DeviceInfo[] | undefined;
}

export interface RecipeStage {
  kind: string;
  model_id: string;
  fidelity?: number;
}

/** A saved recipe; the optional members are absent when the recipe does not carry them. */
export interface Recipe {
  id: string;
  name: string;
  task: string;
  model_id?: string;
  output_scale?: number;
  tile_size?: number;
  halo?: number;
  precision?: string;
  safe_memory?: boolean;
  video_model_id?: string;
  custom_model_path?: string;
  output_format?: string;
  preserve_metadata?: boolean | null;
  jpeg_quality?: number | null;
  deflicker?: boolean | null;
  deflicker_window?: number | null;
  video_container?: string;
  video_codec?: string;
  video_hdr_mode?: string;
  video_target_resolution?: number;
  video_low_memory?: boolean;
  video_crf?: number | null;
  enable_face_model?: boolean | null;
  face_fidelity?: number | null;
  stages?: RecipeStage[];
  quality?: string;
  content?: string;
  fixes?: string[];
}

/** Files and options handed to the window from a command line, in the native order of keys. */
export interface LaunchIntent {
  files: string[];
  preset: 'quick' | 'best' | null;
  recipe: string | null;
  auto_start: boolean;
}

export interface AppSnapshot {
  app_version: string;
  protocol_version: number;
  catalog: CatalogManifest;
  media: MediaItem[];
  jobs: JobRecord[];
  settings: UiSettings;
  recipes: Recipe[];
  capabilities: CapabilityInfo;
  engine: JsonObject | null;
  runtime: RuntimeStatus;
  latest_benchmark: JsonObject | null;
  edit: EditSetup;
}

export interface WorkerEnvelope {
  type: string;
  data: JsonValue;
}

/** The native update state, as `update_status`, `check_update` and the "update-status" event carry it. */
export interface UpdateStatus {
  configured: boolean;
  managed_by_store: boolean;
  channel: string;
  target: string;
  stage: string;
  version: string;
  notes: string;
  size: number;
  downloaded: number;
  message: string;
  settings_recovery: boolean;
}

/** Whether the desktop integrations are installed for this account. */
export interface IntegrationStatus {
  platform: string;
  installed: boolean;
  summary: string;
  command_name: string;
}
