// The progressive preview: finished tiles of the running job are painted one after another into a
// canvas over the source picture. Every reset advances a generation, and a draw of an older
// generation gives up at each await, so a new job, stage or frame never receives old tiles.
import { JPEG_DATA_URL, MessageData } from '../workerReducer';
import type { MediaItem, WorkerEnvelope } from '../types';
import type { Size } from './geometry';
import {
  canvasFitSize,
  gridCells,
  gridCellSize,
  readTileMessage,
  sameRect,
  tileCanvasRect,
  tilePercentRect,
  type Rect,
  type TileMessage,
} from './tiles';

export const PICTURE_WINDOW_MS = 75;
export const MAX_DRAWS_IN_FLIGHT = 3;
export const CANVAS_FILL = '#171717';

/** What the drawing needs of a canvas; the pane gives a 2D canvas, tests a recorder. */
export interface TileSurface {
  resize(size: Size): void;
  clear(): void;
  fill(color: string, rect: Rect): void;
  /** Decodes a picture; rejects when it cannot be decoded. */
  decode(url: string): Promise<CanvasImageSource>;
  draw(picture: CanvasImageSource, rect: Rect): void;
}

export interface ProgressiveContext {
  media(): MediaItem | null;
  /** The runtime's tile size, used when a message carries none. */
  activeTileSize(): number;
}

export interface Clock {
  now(): number;
  schedule(callback: () => void, ms: number): unknown;
  cancel(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => performance.now(),
  schedule: (callback, ms) => setTimeout(callback, ms),
  cancel: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface Outline extends Rect {
  shown: boolean;
}

export class ProgressiveDrawing {
  // Shown by the pane.
  prepared = $state(false);
  outline = $state<Outline>({ x: 0, y: 0, width: 0, height: 0, shown: false });
  currentFrame = $state(-1);
  liveSource = $state({ frame: -1, url: '' });

  currentJob = '';
  currentStage = 0;
  generation = 0;
  inFlight = 0;
  private preparedSize: Size = { width: 0, height: 0 };
  private lastPictureAt = -Infinity;
  private chain: Promise<void> = Promise.resolve();
  private surface: TileSurface | null = null;
  /** The newest picture tile that arrived inside the 75 ms window, drawn when the window ends. */
  private held: TileMessage | null = null;
  private heldTimer: unknown = null;

  constructor(
    private readonly context: ProgressiveContext,
    private readonly clock: Clock = realClock,
  ) {}

  attach(surface: TileSurface | null): void {
    this.surface = surface;
  }

  reset(job = '', frame = -1): void {
    if (job !== this.currentJob || frame !== this.liveSource.frame) this.liveSource = { frame: -1, url: '' };
    this.currentFrame = frame;
    this.currentStage = 0;
    this.generation += 1;
    this.currentJob = job;
    this.preparedSize = { width: 0, height: 0 };
    this.prepared = false;
    this.inFlight = 0;
    this.lastPictureAt = -Infinity;
    this.outline = { ...this.outline, shown: false };
    this.chain = Promise.resolve();
    this.dropHeld();
    this.surface?.clear();
  }

  /** Stops pending draws when the pane goes away. */
  dispose(): void {
    this.generation += 1;
    this.dropHeld();
    this.surface = null;
  }

  queueTile(message: WorkerEnvelope, activeJobId: string): void {
    const tile = readTileMessage(message.data);
    if (!tile.jobId || tile.jobId !== activeJobId) return;
    if (tile.jobId === this.currentJob && tile.stage < this.currentStage) return;
    if (tile.stage > this.currentStage) {
      this.reset(tile.jobId, tile.frame);
      this.currentStage = tile.stage;
    }
    if (tile.frame >= 0 && tile.frame < this.currentFrame) return;
    if (tile.frame > this.currentFrame || tile.phase === 'reset') {
      this.reset(tile.jobId, tile.frame);
      this.currentStage = tile.stage;
    }
    if (!this.currentJob) this.currentJob = tile.jobId;
    if (tile.jobId !== this.currentJob) return;

    if (tile.phase === 'started') {
      const rect = tilePercentRect(tile.output, tile.image, canvasFitSize(tile.image));
      if (rect) this.outline = { ...rect, shown: true };
      if (!this.prepared) this.enqueue(tile);
    } else if (tile.phase === 'completed' && !tile.picture) {
      if (this.prepared && sameRect(tilePercentRect(tile.output, tile.image, this.preparedSize), this.outline)) {
        this.outline = { ...this.outline, shown: false };
      }
    } else if (tile.phase === 'completed') {
      this.offerPicture(tile);
    } else if (this.inFlight < MAX_DRAWS_IN_FLIGHT) {
      this.enqueue(tile);
    }
  }

  queueVideoSource(message: WorkerEnvelope, activeJobId: string): void {
    const d = new MessageData(message.data);
    const job = d.text('job_id');
    const frame = d.has('frame_index') ? d.num('frame_index') : -1;
    const jpeg = d.text('jpeg_base64');
    if (!job || job !== activeJobId || frame < 0 || frame < this.currentFrame || !jpeg) return;
    if (job !== this.currentJob || frame > this.currentFrame) this.reset(job, frame);
    this.liveSource = { frame, url: JPEG_DATA_URL + jpeg };
  }

  // ---- picture tiles: at most one per window and a bounded queue

  private pictureAllowed(): boolean {
    return this.clock.now() - this.lastPictureAt >= PICTURE_WINDOW_MS && this.inFlight < MAX_DRAWS_IN_FLIGHT;
  }

  private offerPicture(tile: TileMessage): void {
    if (this.pictureAllowed()) {
      this.dropHeld();
      this.acceptPicture(tile);
      return;
    }
    // Surplus tiles are dropped, but the newest one is kept until the window ends: otherwise the
    // last tile of a job, arriving right after another, would never be drawn.
    this.held = tile;
    if (this.heldTimer === null) {
      const wait = Math.max(0, this.lastPictureAt + PICTURE_WINDOW_MS - this.clock.now());
      const generation = this.generation;
      this.heldTimer = this.clock.schedule(() => {
        this.heldTimer = null;
        if (generation === this.generation) this.releaseHeld();
      }, wait);
    }
  }

  private releaseHeld(): void {
    const tile = this.held;
    if (!tile) return;
    if (this.pictureAllowed()) {
      this.held = null;
      this.acceptPicture(tile);
    } else if (this.heldTimer === null && this.inFlight < MAX_DRAWS_IN_FLIGHT) {
      // Still inside the window (a picture was accepted meanwhile): wait for its end.
      this.offerPicture(tile);
    }
    // Otherwise the queue is full; a finishing draw calls back here.
  }

  private dropHeld(): void {
    if (this.heldTimer !== null) this.clock.cancel(this.heldTimer);
    this.heldTimer = null;
    this.held = null;
  }

  private acceptPicture(tile: TileMessage): void {
    this.lastPictureAt = this.clock.now();
    this.enqueue(tile);
  }

  // ---- the drawing chain

  private enqueue(tile: TileMessage): void {
    this.inFlight += 1;
    const generation = this.generation;
    this.chain = this.chain
      .then(() => this.draw(tile, generation))
      .catch((error) => console.error('Could not draw progressive tile', error))
      .finally(() => {
        if (generation !== this.generation) return;
        this.inFlight -= 1;
        this.releaseHeld();
      });
  }

  private stale(generation: number, job: string): boolean {
    return generation !== this.generation || job !== this.currentJob;
  }

  private async draw(tile: TileMessage, generation: number): Promise<void> {
    if (this.stale(generation, tile.jobId) || tile.image.width <= 0 || tile.image.height <= 0) return;
    if (tile.phase === 'reset') {
      this.prepared = false;
      this.outline = { ...this.outline, shown: false };
      return;
    }
    const surface = this.surface;
    if (!surface) return;
    const canvas = canvasFitSize(tile.image);
    if (!this.prepared || this.preparedSize.width !== canvas.width || this.preparedSize.height !== canvas.height) {
      await this.prepare(surface, tile, canvas, generation);
      if (this.stale(generation, tile.jobId)) return;
    }
    if (tile.phase === 'completed' && tile.picture) {
      const rect = tileCanvasRect(tile.output, tile.image, canvas);
      const picture = await surface.decode(tile.picture);
      if (this.stale(generation, tile.jobId)) return;
      if (rect) surface.draw(picture, rect);
    }
    // A started tile only prepared the canvas: its outline must stay until the tile is done.
    if (tile.phase !== 'started' && sameRect(tilePercentRect(tile.output, tile.image, canvas), this.outline)) {
      this.outline = { ...this.outline, shown: false };
    }
  }

  private async prepare(surface: TileSurface, tile: TileMessage, canvas: Size, generation: number): Promise<void> {
    const media = this.context.media();
    surface.resize(canvas);
    if (media?.kind === 'video') {
      surface.clear();
    } else {
      surface.fill(CANVAS_FILL, { x: 0, y: 0, ...canvas });
      if (media?.preview_data_url) {
        try {
          const picture = await surface.decode(media.preview_data_url);
          if (this.stale(generation, tile.jobId)) return;
          surface.draw(picture, { x: 0, y: 0, ...canvas });
        } catch {
          // The canvas keeps its dark fill.
        }
      }
    }
    if (!tile.processingStage) {
      const source = { width: media?.width ?? 0, height: media?.height ?? 0 };
      const cell = gridCellSize(tile, this.context.activeTileSize(), source);
      if (cell) for (const { rect, color } of gridCells(cell, tile.image, canvas)) surface.fill(color, rect);
    }
    this.preparedSize = canvas;
    this.prepared = true;
  }
}
