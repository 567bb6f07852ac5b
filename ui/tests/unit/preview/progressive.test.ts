import { describe, expect, it, vi } from 'vitest';
import { ProgressiveDrawing, type Clock, type TileSurface } from '../../../src/lib/preview/progressive.svelte';
import { canvasFitSize, gridCells, gridCellSize, readTileMessage, tileCanvasRect, tilePercentRect } from '../../../src/lib/preview/tiles';
import type { JsonObject, MediaItem } from '../../../src/lib/types';
import { media } from '../../fixtures/snapshots';

/** A fake clock whose timers run when the test advances it. */
function fakeClock() {
  let now = 1000;
  const timers: Array<{ at: number; run: () => void; id: number }> = [];
  let ids = 0;
  const clock: Clock = {
    now: () => now,
    schedule: (run, ms) => {
      timers.push({ at: now + ms, run, id: ++ids });
      return ids;
    },
    cancel: (id) => {
      const index = timers.findIndex((t) => t.id === id);
      if (index >= 0) timers.splice(index, 1);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const timer of timers.filter((t) => t.at <= now)) {
      timers.splice(timers.indexOf(timer), 1);
      timer.run();
    }
  };
  return { clock, advance };
}

/** Records what is painted; a picture named "bad" cannot be decoded. */
function recorder() {
  const ops: string[] = [];
  const surface: TileSurface = {
    resize: (s) => ops.push(`resize ${s.width}x${s.height}`),
    clear: () => ops.push('clear'),
    fill: (color, r) => ops.push(`fill ${color} ${r.x},${r.y},${r.width},${r.height}`),
    decode: async (url) => {
      if (url.endsWith('bad')) throw new Error('preview image could not be decoded');
      return { url } as unknown as CanvasImageSource;
    },
    draw: (picture, r) => ops.push(`draw ${(picture as unknown as { url: string }).url.slice(-4)} ${r.x},${r.y}`),
  };
  return { ops, surface, draws: () => ops.filter((op) => op.startsWith('draw')) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function tile(fields: JsonObject) {
  return {
    type: 'tile_update',
    data: {
      job_id: 'j1',
      phase: 'completed',
      output_x: 0,
      output_y: 0,
      output_width: 100,
      output_height: 100,
      image_width: 400,
      image_height: 200,
      ...fields,
    },
  };
}

function setup(item: MediaItem | null = media('a', { width: 200, height: 100 }), tileSize = 0) {
  const { clock, advance } = fakeClock();
  const drawing = new ProgressiveDrawing({ media: () => item, activeTileSize: () => tileSize }, clock);
  const rec = recorder();
  drawing.attach(rec.surface);
  drawing.reset('j1');
  rec.ops.length = 0;
  return { drawing, advance, ...rec };
}

describe('tile rectangles and grid', () => {
  it('fits the canvas within 1600 px and maps tiles to whole pixels', () => {
    expect(canvasFitSize({ width: 6400, height: 3200 })).toEqual({ width: 1600, height: 800 });
    expect(canvasFitSize({ width: 300, height: 200 })).toEqual({ width: 300, height: 200 });
    expect(canvasFitSize({ width: 5000, height: 1 })).toEqual({ width: 1600, height: 1 });
    const image = { width: 6400, height: 3200 };
    const canvas = canvasFitSize(image);
    expect(tileCanvasRect({ x: 1000, y: 3199, width: 2, height: 1 }, image, canvas)).toEqual({ x: 250, y: 800, width: 1, height: 1 });
    expect(tileCanvasRect({ x: 0, y: 0, width: 0, height: 10 }, image, canvas)).toBeNull();
    expect(tileCanvasRect({ x: 0, y: 0, width: 10, height: 10 }, { width: 0, height: 10 }, canvas)).toBeNull();
    expect(tilePercentRect({ x: 3200, y: 1600, width: 6400, height: 3200 }, image, canvas)).toEqual({ x: 50, y: 50, width: 50, height: 50 });
  });

  it('paints a checkerboard cut at the image edge, and none for cells under 2 canvas pixels', () => {
    const cells = gridCells({ width: 150, height: 150 }, { width: 400, height: 200 }, { width: 400, height: 200 });
    expect(cells.map((c) => [c.rect.x, c.rect.y, c.rect.width, c.rect.height, c.color])).toEqual([
      [0, 0, 150, 150, '#10172160'],
      [150, 0, 150, 150, '#10172138'],
      [300, 0, 100, 150, '#10172160'],
      [0, 150, 150, 50, '#10172138'],
      [150, 150, 150, 50, '#10172160'],
      [300, 150, 100, 50, '#10172138'],
    ]);
    expect(gridCells({ width: 3, height: 3 }, { width: 6400, height: 3200 }, { width: 1600, height: 800 })).toEqual([]);
  });

  it.each([
    // message tile size, runtime tile size, tile origin, cell
    [64, 0, [100, 0], { width: 128, height: 128 }],
    [0, 32, [100, 0], { width: 64, height: 64 }],
    [0, 0, [0, 0], { width: 100, height: 100 }],
    [0, 0, [100, 0], null],
  ])('tile size %s, runtime %s, tile at %o', (own, runtime, [x, y], cell) => {
    const message = readTileMessage(tile({ active_tile_size: own, output_x: x, output_y: y }).data);
    expect(gridCellSize(message, runtime, { width: 200, height: 100 })).toEqual(cell);
  });
});

describe('progressive drawing', () => {
  it('prepares the canvas once with the preview picture and grid, then draws tiles in order', async () => {
    const item = media('a', { width: 200, height: 100, preview_data_url: 'data:image/png;base64,prev' });
    const { drawing, ops, advance } = setup(item, 50);
    drawing.queueTile(tile({ phase: 'started' }), 'j1');
    expect(drawing.outline).toMatchObject({ x: 0, y: 0, width: 25, height: 50, shown: true });
    drawing.queueTile(tile({ jpeg_base64: 'aaaa' }), 'j1');
    advance(80);
    drawing.queueTile(tile({ output_x: 100, jpeg_base64: 'bbbb' }), 'j1');
    await settle();
    expect(ops).toEqual([
      'resize 400x200',
      'fill #171717 0,0,400,200',
      'draw prev 0,0',
      'fill #10172160 0,0,100,100',
      'fill #10172138 100,0,100,100',
      'fill #10172160 200,0,100,100',
      'fill #10172138 300,0,100,100',
      'fill #10172138 0,100,100,100',
      'fill #10172160 100,100,100,100',
      'fill #10172138 200,100,100,100',
      'fill #10172160 300,100,100,100',
      'draw aaaa 0,0',
      'draw bbbb 100,0',
    ]);
    expect(drawing.prepared).toBe(true);
    expect(drawing.outline.shown).toBe(false);
    expect(drawing.inFlight).toBe(0);
  });

  it('ignores tiles of other jobs and clears the outline for a finished tile without a picture', async () => {
    const { drawing, draws } = setup();
    drawing.queueTile(tile({ job_id: 'old', jpeg_base64: 'aaaa' }), 'j1');
    drawing.queueTile(tile({ jpeg_base64: 'aaaa' }), 'other');
    drawing.queueTile(tile({ phase: 'started', output_x: 100 }), 'j1');
    await settle();
    expect(draws()).toEqual([]);
    expect(drawing.outline.shown).toBe(true);
    drawing.queueTile(tile({ output_x: 100 }), 'j1');
    expect(drawing.outline.shown).toBe(false);
  });

  it('a second stage resets the canvas once and late tiles of the first stage are ignored', async () => {
    const { drawing, ops, advance, draws } = setup();
    drawing.queueTile(tile({ stage_index: 0, jpeg_base64: 's0a0' }), 'j1');
    advance(80);
    const generation = drawing.generation;
    drawing.queueTile(tile({ stage_index: 1, jpeg_base64: 's1a0' }), 'j1');
    expect(drawing.generation).toBe(generation + 1);
    expect(drawing.currentStage).toBe(1);
    advance(80);
    drawing.queueTile(tile({ stage_index: 0, output_x: 100, jpeg_base64: 's0b0' }), 'j1');
    advance(80);
    drawing.queueTile(tile({ stage_index: 1, output_x: 100, jpeg_base64: 's1b0' }), 'j1');
    await settle();
    expect(drawing.generation).toBe(generation + 1);
    expect(draws()).toEqual(['draw s1a0 0,0', 'draw s1b0 100,0']);
    expect(ops.filter((op) => op.startsWith('resize'))).toHaveLength(1);
  });

  it('a newer video frame resets the canvas; tiles of the older frame are then ignored', async () => {
    const { drawing, advance, draws } = setup(media('v', { kind: 'video', width: 200, height: 100 }));
    drawing.queueTile(tile({ frame_index: 11, jpeg_base64: 'f11a' }), 'j1');
    advance(80);
    drawing.queueTile(tile({ frame_index: 12, jpeg_base64: 'f12a' }), 'j1');
    expect(drawing.currentFrame).toBe(12);
    advance(80);
    drawing.queueTile(tile({ frame_index: 11, output_x: 100, jpeg_base64: 'f11b' }), 'j1');
    await settle();
    expect(draws()).toEqual(['draw f12a 0,0']);
  });

  it('live source frames follow the newest frame and never go back', () => {
    const { drawing } = setup(media('v', { kind: 'video' }));
    const source = (frame: number, jpeg = 'src') => ({ type: 'live_preview_frame', data: { job_id: 'j1', frame_index: frame, jpeg_base64: jpeg } });
    drawing.queueVideoSource(source(3), 'j1');
    expect(drawing.liveSource).toEqual({ frame: 3, url: 'data:image/jpeg;base64,src' });
    expect(drawing.currentFrame).toBe(3);
    drawing.queueVideoSource(source(2), 'j1');
    drawing.queueVideoSource(source(5, ''), 'j1');
    drawing.queueVideoSource(source(6), 'other');
    expect(drawing.liveSource.frame).toBe(3);
    drawing.queueTile(tile({ frame_index: 4, jpeg_base64: 'x' }), 'j1');
    expect(drawing.liveSource.frame).toBe(-1);
  });

  it('takes one picture tile per 75 ms, keeps only the newest surplus tile and draws it when the window ends', async () => {
    const { drawing, advance, draws } = setup();
    drawing.queueTile(tile({ jpeg_base64: 't001' }), 'j1');
    advance(10);
    drawing.queueTile(tile({ output_x: 100, jpeg_base64: 't002' }), 'j1');
    advance(10);
    // The last tile of the job comes right after another one.
    drawing.queueTile(tile({ output_x: 300, output_y: 100, jpeg_base64: 't003' }), 'j1');
    await settle();
    expect(draws()).toEqual(['draw t001 0,0']);
    advance(55);
    await settle();
    expect(draws()).toEqual(['draw t001 0,0', 'draw t003 300,100']);
  });

  it('a reset drops the held tile and stops draws in flight', async () => {
    const { drawing, advance, draws } = setup();
    drawing.queueTile(tile({ jpeg_base64: 't001' }), 'j1');
    drawing.queueTile(tile({ output_x: 100, jpeg_base64: 't002' }), 'j1');
    drawing.reset('j2');
    advance(100);
    await settle();
    expect(draws()).toEqual([]);
    expect(drawing.inFlight).toBe(0);
  });

  it('an undecodable tile ends its draw and the count still falls', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { drawing, advance, draws } = setup();
    drawing.queueTile(tile({ jpeg_base64: 'bad' }), 'j1');
    await settle();
    expect(drawing.inFlight).toBe(0);
    expect(error).toHaveBeenCalledWith('Could not draw progressive tile', expect.any(Error));
    advance(80);
    drawing.queueTile(tile({ jpeg_base64: 'good' }), 'j1');
    await settle();
    expect(draws()).toEqual(['draw good 0,0']);
    error.mockRestore();
  });

  it('an undecodable preview picture leaves the dark fill', async () => {
    const { drawing, ops } = setup(media('a', { width: 200, height: 100, preview_data_url: 'data:,bad' }));
    drawing.queueTile(tile({ jpeg_base64: 'tile', processing_stage: true }), 'j1');
    await settle();
    expect(ops).toEqual(['resize 400x200', 'fill #171717 0,0,400,200', 'draw tile 0,0']);
  });
});
