// What the benchmark's live render view keeps of the tile stream: which stream it follows, the
// counts and the active tile. Drawing is the component's; this is the bookkeeping it reacts with.
import { MessageData } from '../workerReducer';
import type { JsonValue } from '../types';
import { canvasFitSize, sameRect, tilePercentRect, type Rect } from '../preview/tiles';
import type { Size } from '../preview/geometry';
import { STUDIO_SCENE_LABELS } from './benchmark';

export const STUDIO_MAX_EDGE = 960;

export interface StudioTile {
  phase: string;
  output: Rect;
  image: Size;
  /** The grid cell in output pixels (the 4× model turns the engine's tile edge into this), or 0. */
  gridSize: number;
  picture: string;
}

export function readStudioTile(data: JsonValue): StudioTile {
  const d = new MessageData(data);
  const tileSize = d.num('active_tile_size') * 4;
  const jpeg = d.text('jpeg_base64');
  return {
    phase: d.text('phase'),
    output: { x: d.num('output_x'), y: d.num('output_y'), width: d.num('output_width'), height: d.num('output_height') },
    image: { width: d.num('image_width'), height: d.num('image_height') },
    gridSize: Number.isFinite(tileSize) && tileSize > 0 ? tileSize : 0,
    picture: jpeg ? `data:image/jpeg;base64,${jpeg}` : '',
  };
}

export const studioCanvasSize = (image: Size): Size => canvasFitSize(image, STUDIO_MAX_EDGE);

export class StudioProgress {
  key = '';
  generation = 0;
  completed = 0;
  total = 0;
  sceneLabel = '';
  deviceLabel = '';
  activeTile: Rect | null = null;

  /** Takes one tile message; returns true when the stream restarted (the canvas must be cleared). */
  receive(data: JsonValue): { restarted: boolean; tile: StudioTile } {
    const d = new MessageData(data);
    const tile = readStudioTile(data);
    const key = [d.text('job_id'), d.text('device'), d.text('scene_id')].join('/');
    let restarted = false;
    if (key !== this.key || tile.phase === 'reset') {
      this.key = key;
      this.generation += 1;
      this.activeTile = null;
      this.completed = 0;
      restarted = true;
    }
    if (tile.image.width <= 0 || tile.image.height <= 0 || tile.phase === 'reset') return { restarted, tile };
    const scene = d.text('scene_id');
    this.sceneLabel = STUDIO_SCENE_LABELS[scene] ?? scene;
    this.deviceLabel = d.text('device').toUpperCase();
    this.total = d.num('total_tiles');
    this.completed = Math.max(this.completed, d.num('completed_tiles'));
    const rect = tilePercentRect(tile.output, tile.image, studioCanvasSize(tile.image));
    if (tile.phase === 'started') this.activeTile = rect;
    else if (tile.phase === 'completed' && sameRect(rect, this.activeTile)) this.activeTile = null;
    return { restarted, tile };
  }
}

/** The studio's grid cell: the grid size, else a tile at the origin gives its own size. */
export function studioGridCell(tile: StudioTile): Size | null {
  if (tile.gridSize > 0) return { width: tile.gridSize, height: tile.gridSize };
  if (tile.output.x === 0 && tile.output.y === 0 && tile.output.width > 0 && tile.output.height > 0)
    return { width: tile.output.width, height: tile.output.height };
  return null;
}
