// Zoom and pan arithmetic of the inspector's viewer. The image is drawn
// fitted into the stage, translated by (x, y) from the centre and then scaled
// by `scale` about its own centre.

export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
export const ZOOM_STEP = 1.5;
export const DOUBLE_CLICK_SCALE = 2.5;
export const WHEEL_ZOOM_RATE = 0.01;

export interface View {
  scale: number;
  x: number;
  y: number;
}

export interface Geometry {
  stageWidth: number;
  stageHeight: number;
  imageWidth: number;
  imageHeight: number;
}

export interface Point {
  x: number;
  y: number;
}

export const REST: View = Object.freeze({ scale: 1, x: 0, y: 0 });

export function fitScale(g: Geometry): number {
  if (g.imageWidth <= 0 || g.imageHeight <= 0 || g.stageWidth <= 0 || g.stageHeight <= 0) return 1;
  return Math.min(g.stageWidth / g.imageWidth, g.stageHeight / g.imageHeight);
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

// Panning never shows more than the image's edge: an axis on which the
// scaled image is smaller than the stage stays centred.
export function clampOffset(view: View, g: Geometry): View {
  const fit = fitScale(g);
  const maxX = Math.max(0, (view.scale * g.imageWidth * fit - g.stageWidth) / 2);
  const maxY = Math.max(0, (view.scale * g.imageHeight * fit - g.stageHeight) / 2);
  return { scale: view.scale, x: clamp(view.x, -maxX, maxX), y: clamp(view.y, -maxY, maxY) };
}

// Zooms so that the point `about` (relative to the stage centre) stays under
// the pointer. Reaching scale 1 always returns to rest.
export function zoomTo(view: View, requested: number, about: Point, g: Geometry): View {
  const scale = clamp(requested, MIN_SCALE, MAX_SCALE);
  if (scale === MIN_SCALE) return REST;
  const ratio = scale / view.scale;
  return clampOffset(
    { scale, x: about.x - (about.x - view.x) * ratio, y: about.y - (about.y - view.y) * ratio },
    g,
  );
}

export function zoomIn(view: View, g: Geometry, about: Point = { x: 0, y: 0 }): View {
  return zoomTo(view, view.scale * ZOOM_STEP, about, g);
}

export function zoomOut(view: View, g: Geometry, about: Point = { x: 0, y: 0 }): View {
  return zoomTo(view, view.scale / ZOOM_STEP, about, g);
}

export function wheelZoomFactor(deltaY: number): number {
  return Math.exp(-WHEEL_ZOOM_RATE * deltaY);
}

export function panBy(view: View, dx: number, dy: number, g: Geometry): View {
  if (view.scale <= MIN_SCALE) return view;
  return clampOffset({ scale: view.scale, x: view.x + dx, y: view.y + dy }, g);
}

// Double click: back to rest when zoomed, else a close look at the point.
export function toggleZoom(view: View, about: Point, g: Geometry): View {
  return view.scale > MIN_SCALE ? REST : zoomTo(view, DOUBLE_CLICK_SCALE, about, g);
}

export function scalePercent(view: View): number {
  return Math.round(view.scale * 100);
}

export type ZoomKeyAction = 'in' | 'out' | 'reset';

// Only "+", "=", "-" and "0" zoom, and never with Command, Control or Option
// held, so the window's own shortcuts keep working.
export function zoomKeyAction(e: { key: string; metaKey: boolean; ctrlKey: boolean; altKey: boolean }): ZoomKeyAction | null {
  if (e.metaKey || e.ctrlKey || e.altKey) return null;
  switch (e.key) {
    case '+':
    case '=':
      return 'in';
    case '-':
      return 'out';
    case '0':
      return 'reset';
    default:
      return null;
  }
}
