// The empty preview's little animation: a sunset scene shown pixelated left of a sweeping divider
// and sharp right of it.

export const TINY_SCENE = { width: 26, height: 17 };
const HILLS = [
  { color: '#6b5a7a', base: 0.55, amplitude: 0.18 },
  { color: '#3f3c5c', base: 0.68, amplitude: 0.14 },
  { color: '#1f2338', base: 0.82, amplitude: 0.1 },
];

/** The divider's share of the width at time t (ms): it sweeps between 15 % and 85 %. */
export function sweepPosition(t: number): number {
  return (Math.sin(t / 1100) * 0.5 + 0.5) * 0.7 + 0.15;
}

export function hillEdge(x: number, width: number, height: number, layer: number): number {
  const { base, amplitude } = HILLS[layer];
  const u = x / width;
  return (
    height * base -
    Math.sin(u * (5 + 3 * layer) + layer) * height * amplitude * 0.5 -
    Math.sin(u * 17 + 2 * layer) * height * amplitude * 0.18
  );
}

export function drawScene(context: CanvasRenderingContext2D, width: number, height: number): void {
  const sky = context.createLinearGradient(0, 0, 0, height);
  sky.addColorStop(0, '#2a4a86');
  sky.addColorStop(0.55, '#d9876a');
  sky.addColorStop(1, '#f2c48d');
  context.fillStyle = sky;
  context.fillRect(0, 0, width, height);
  context.fillStyle = '#ffe7b8';
  context.beginPath();
  context.arc(width * 0.7, height * 0.46, height * 0.1, 0, Math.PI * 2);
  context.fill();
  HILLS.forEach((hill, layer) => {
    context.fillStyle = hill.color;
    context.beginPath();
    context.moveTo(0, height);
    for (let step = 0; step <= 60; step++) {
      const x = (step / 60) * width;
      context.lineTo(x, hillEdge(x, width, height, layer));
    }
    context.lineTo(width, height);
    context.closePath();
    context.fill();
  });
}
