// Real-sized photos for the real window: 12 MP JPEGs whose content compresses like a photograph
// (a plasma fractal with sensor-like noise, about 3 MB each), made with ImageMagick once and kept in
// a cache folder between runs, never in the checkout. A library of many files links to a few
// distinct pictures: the app tells files apart by path, and each file is probed on its own.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const PHOTO = { width: 4000, height: 3000 };

export const photoCache = () =>
  process.env.QUELLORA_PHOTO_CACHE ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'quellora-bench', `photos-${PHOTO.width}x${PHOTO.height}`);

// The paths of `count` distinct photos, made when missing.
export function distinctPhotos(count) {
  const dir = photoCache();
  fs.mkdirSync(dir, { recursive: true });
  const photos = [];
  for (let seed = 1; seed <= count; seed += 1) {
    const file = path.join(dir, `plasma-${seed}.jpg`);
    if (!fs.existsSync(file)) {
      const partial = `${file}.${process.pid}.tmp`;
      // Drawn at a quarter of the size and enlarged: a full-size fractal takes minutes.
      execFileSync('convert', [
        '-seed', String(seed), '-size', `${PHOTO.width / 4}x${PHOTO.height / 4}`, 'plasma:fractal',
        '-resize', `${PHOTO.width}x${PHOTO.height}!`, '-attenuate', '0.4', '+noise', 'Gaussian',
        '-sampling-factor', '4:2:0', '-quality', '90', `jpeg:${partial}`,
      ]);
      fs.renameSync(partial, file);
    }
    photos.push(file);
  }
  return photos;
}

// `count` photo files in `dir` (photo-00000.jpg …), each a link to (or copy of) one of `distinct`.
export function photoLibrary(dir, count, distinct = 8) {
  const photos = distinctPhotos(Math.min(count, distinct));
  fs.mkdirSync(dir, { recursive: true });
  const files = [];
  for (let i = 0; i < count; i += 1) {
    const file = path.join(dir, `photo-${String(i).padStart(5, '0')}.jpg`);
    if (!fs.existsSync(file)) {
      try {
        fs.linkSync(photos[i % photos.length], file);
      } catch {
        fs.copyFileSync(photos[i % photos.length], file);
      }
    }
    files.push(file);
  }
  return files;
}
