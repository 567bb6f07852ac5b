// The progressive preview's drawing surface on a 2D canvas.
import type { TileSurface } from './progressive.svelte';

export function canvasSurface(canvas: HTMLCanvasElement): TileSurface {
  const context = () => canvas.getContext('2d');
  return {
    resize(size) {
      canvas.width = size.width;
      canvas.height = size.height;
    },
    clear() {
      context()?.clearRect(0, 0, canvas.width, canvas.height);
    },
    fill(color, rect) {
      const c = context();
      if (!c) return;
      c.fillStyle = color;
      c.fillRect(rect.x, rect.y, rect.width, rect.height);
    },
    async decode(url) {
      const picture = new Image();
      picture.src = url;
      try {
        await picture.decode();
      } catch {
        throw new Error('preview image could not be decoded');
      }
      return picture;
    },
    draw(picture, rect) {
      context()?.drawImage(picture, rect.x, rect.y, rect.width, rect.height);
    },
  };
}
