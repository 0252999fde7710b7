// Pictures the page reads from files and hands to the profile service as
// base64: the avatar's crop and the skin's own checks.

export function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const url = String(r.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    r.onerror = () => reject(r.error ?? new Error("read failed"));
    r.readAsDataURL(blob);
  });
}

export function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("not an image"));
    img.src = src;
  });
}

// The square the player framed: its side and top-left corner in the
// picture's own pixels.
export interface Crop {
  side: number;
  x: number;
  y: number;
}

// Zoom 1 shows the largest centred square; pan moves it by a share (-1..1)
// of the room left on each axis.
export function cropFor(width: number, height: number, zoom: number, panX: number, panY: number): Crop {
  const side = Math.min(width, height) / Math.max(1, zoom);
  const roomX = width - side;
  const roomY = height - side;
  const clamp = (v: number) => Math.max(-1, Math.min(1, v));
  return { side, x: (roomX / 2) * (1 + clamp(panX)), y: (roomY / 2) * (1 + clamp(panY)) };
}

export const AVATAR_SIDE = 256;
// A square picture no larger than this goes up as it is, byte for byte.
export const AVATAR_KEEP_MAX = 512;

export function keepsOriginal(width: number, height: number, crop: Crop): boolean {
  return width === height && width <= AVATAR_KEEP_MAX && crop.side === width && crop.x === 0 && crop.y === 0;
}

export function renderCrop(img: HTMLImageElement, crop: Crop, side = AVATAR_SIDE): Promise<Blob> {
  const canvas = document.createElement("canvas");
  canvas.width = side;
  canvas.height = side;
  const g = canvas.getContext("2d");
  if (!g) return Promise.reject(new Error("no canvas"));
  g.imageSmoothingQuality = "high";
  g.drawImage(img, crop.x, crop.y, crop.side, crop.side, 0, 0, side, side);
  return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("encode failed"))), "image/png"));
}

// A skin is 64×64 (or the old 64×32) pixels.
export function isSkinSize(width: number, height: number): boolean {
  return width === 64 && (height === 64 || height === 32);
}
