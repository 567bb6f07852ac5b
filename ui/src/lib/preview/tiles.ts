// Pure pieces of the progressive preview: reading a tile message, mapping tiles onto the canvas
// and the checkerboard grid that darkens the areas not yet finished.
import { JPEG_DATA_URL, MessageData } from '../workerReducer';
import type { JsonValue } from '../types';
import type { Size } from './geometry';

export const MAX_CANVAS_EDGE = 1600;
export const GRID_DARK = '#10172160';
export const GRID_LIGHT = '#10172138';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface TileMessage {
  jobId: string;
  phase: string;
  /** Video frame; -1 for images. */
  frame: number;
  stage: number;
  output: Rect;
  image: Size;
  activeTileSize: number;
  /** Data URL of the finished tile's picture, or empty. */
  picture: string;
  processingStage: boolean;
}

export function readTileMessage(data: JsonValue): TileMessage {
  const d = new MessageData(data);
  const jpeg = d.text('jpeg_base64');
  return {
    jobId: d.text('job_id'),
    phase: d.text('phase'),
    frame: d.has('frame_index') ? d.num('frame_index') : -1,
    stage: d.num('stage_index'),
    output: { x: d.num('output_x'), y: d.num('output_y'), width: d.num('output_width'), height: d.num('output_height') },
    image: { width: d.num('image_width'), height: d.num('image_height') },
    activeTileSize: d.num('active_tile_size'),
    picture: jpeg ? JPEG_DATA_URL + jpeg : '',
    processingStage: Boolean(d.raw.processing_stage),
  };
}

/** The image size scaled down (never up) so that the longer edge is at most `maxEdge` px. */
export function canvasFitSize(image: Size, maxEdge = MAX_CANVAS_EDGE): Size {
  const scale = Math.min(1, maxEdge / Math.max(image.width, image.height));
  return { width: Math.max(1, Math.round(image.width * scale)), height: Math.max(1, Math.round(image.height * scale)) };
}

/** The tile's rectangle in whole canvas pixels, or null when a size is missing. */
export function tileCanvasRect(output: Rect, image: Size, canvas: Size): Rect | null {
  if (image.width <= 0 || image.height <= 0 || output.width <= 0 || output.height <= 0) return null;
  const sx = canvas.width / image.width;
  const sy = canvas.height / image.height;
  const x = Math.round(output.x * sx);
  const y = Math.round(output.y * sy);
  return {
    x,
    y,
    width: Math.max(1, Math.round((output.x + output.width) * sx) - x),
    height: Math.max(1, Math.round((output.y + output.height) * sy) - y),
  };
}

/** The tile's canvas rectangle clipped to the canvas, in percent of the canvas. */
export function tilePercentRect(output: Rect, image: Size, canvas: Size): Rect | null {
  const rect = tileCanvasRect(output, image, canvas);
  if (!rect) return null;
  const left = Math.max(0, rect.x);
  const top = Math.max(0, rect.y);
  const right = Math.min(canvas.width, rect.x + rect.width);
  const bottom = Math.min(canvas.height, rect.y + rect.height);
  return {
    x: (left / canvas.width) * 100,
    y: (top / canvas.height) * 100,
    width: (Math.max(0, right - left) / canvas.width) * 100,
    height: (Math.max(0, bottom - top) / canvas.height) * 100,
  };
}

export function sameRect(a: Rect | null, b: Rect | null): boolean {
  if (!a || !b) return false;
  const near = (p: number, q: number) => Math.abs(p - q) < 1e-6;
  return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

export interface GridCell {
  rect: Rect;
  color: string;
}

/**
 * The grid cell in the image's coordinates: the tile edge (in source pixels) mapped onto the
 * image being produced; without a known tile size only a tile at the origin defines it.
 */
export function gridCellSize(tile: TileMessage, fallbackTileSize: number, source: Size): Size | null {
  const tileSize = tile.activeTileSize || fallbackTileSize;
  const cell = {
    width: source.width > 0 ? (tileSize * tile.image.width) / source.width : 0,
    height: source.height > 0 ? (tileSize * tile.image.height) / source.height : 0,
  };
  if (cell.width > 0 && cell.height > 0) return cell;
  if (tile.output.x === 0 && tile.output.y === 0 && tile.output.width > 0 && tile.output.height > 0) {
    return { width: tile.output.width, height: tile.output.height };
  }
  return null;
}

/** Checkerboard cells over the canvas; none when a cell would be under 2 canvas pixels. */
export function gridCells(cell: Size, image: Size, canvas: Size): GridCell[] {
  if (image.width <= 0 || image.height <= 0) return [];
  if ((cell.width / image.width) * canvas.width < 2 || (cell.height / image.height) * canvas.height < 2) return [];
  const cells: GridCell[] = [];
  for (let row = 0; row * cell.height < image.height; row++) {
    for (let col = 0; col * cell.width < image.width; col++) {
      const x = col * cell.width;
      const y = row * cell.height;
      const output = { x, y, width: Math.min(cell.width, image.width - x), height: Math.min(cell.height, image.height - y) };
      const rect = tileCanvasRect(output, image, canvas);
      if (rect) cells.push({ rect, color: (row + col) % 2 === 1 ? GRID_LIGHT : GRID_DARK });
    }
  }
  return cells;
}
