import { describe, expect, test } from 'vitest';
import { REST, clampOffset, fitScale, panBy, scalePercent, toggleZoom, wheelZoomFactor, zoomIn, zoomKeyAction, zoomOut, zoomTo, type Geometry } from './zoom';

// A 640x480 image on a 1000x600 stage: fitted at 1.25, so 800x600 at rest.
const g: Geometry = { stageWidth: 1000, stageHeight: 600, imageWidth: 640, imageHeight: 480 };
const centre = { x: 0, y: 0 };

describe('zoom steps', () => {
  test('three presses of + from rest give 1.5, 2.25, 3.375', () => {
    const scales: number[] = [];
    let view = REST;
    for (let i = 0; i < 3; i++) {
      view = zoomIn(view, g);
      scales.push(view.scale);
    }
    expect(scales).toEqual([1.5, 2.25, 3.375]);
    expect(scalePercent(view)).toBe(338);
  });

  test('zooming out below 1 returns to rest, offsets included', () => {
    const view = { scale: 1.2, x: 40, y: -10 };
    expect(zoomOut(view, g)).toEqual(REST);
    expect(zoomTo({ scale: 3, x: 100, y: 50 }, 0.2, { x: 300, y: 200 }, g)).toEqual(REST);
  });

  test('the scale never passes 8', () => {
    let view = REST;
    for (let i = 0; i < 10; i++) view = zoomIn(view, g);
    expect(view.scale).toBe(8);
    expect(zoomTo(REST, 100, centre, g).scale).toBe(8);
  });
});

describe('zooming about a point', () => {
  test('keeps the image point under the pointer where it was', () => {
    const about = { x: 150, y: -80 };
    const before = { scale: 2, x: 30, y: 20 };
    const after = zoomTo(before, 3, about, g);
    // The image point under `about` is (about - offset) / scale.
    expect((about.x - after.x) / after.scale).toBeCloseTo((about.x - before.x) / before.scale, 10);
    expect((about.y - after.y) / after.scale).toBeCloseTo((about.y - before.y) / before.scale, 10);
  });

  test('a zoom near an edge is pulled back so no empty stage shows', () => {
    const view = zoomTo(REST, 2, { x: 500, y: 300 }, g);
    // The corner moves out towards the pointer, held where the image edge
    // meets the stage edge: 1600 wide on 1000 and 1200 high on 600, 300 each.
    expect(view).toEqual({ scale: 2, x: -300, y: -300 });
  });
});

describe('offset limits', () => {
  test.each([
    // scale, x, y, expected x, expected y
    [1, 50, 50, 0, 0],
    [1.2, 500, 0, 0, 0], // 960 wide still fits in 1000: centred
    [1.5, 500, 500, 100, 150],
    [2, -1000, 10, -300, 10],
  ])('scale %d offset (%d, %d) is held to (%d, %d)', (scale, x, y, ex, ey) => {
    const view = clampOffset({ scale, x, y }, g);
    expect(view.x).toBeCloseTo(ex, 10);
    expect(view.y).toBeCloseTo(ey, 10);
  });

  test('an unmeasured stage or image fits at 1', () => {
    expect(fitScale({ stageWidth: 0, stageHeight: 0, imageWidth: 640, imageHeight: 480 })).toBe(1);
    expect(fitScale({ stageWidth: 800, stageHeight: 600, imageWidth: 0, imageHeight: 0 })).toBe(1);
    expect(fitScale(g)).toBe(1.25);
  });
});

describe('wheel, drag and double click', () => {
  test('the wheel factor is e^(-0.01 x delta)', () => {
    expect(wheelZoomFactor(0)).toBe(1);
    expect(wheelZoomFactor(-100 * Math.LN2)).toBeCloseTo(2, 12);
    expect(wheelZoomFactor(100)).toBeCloseTo(Math.exp(-1), 12);
  });

  test('panning does nothing at rest and stays within the edges when zoomed', () => {
    expect(panBy(REST, 40, 40, g)).toBe(REST);
    expect(panBy({ scale: 2, x: 0, y: 0 }, 40, -25, g)).toEqual({ scale: 2, x: 40, y: -25 });
    expect(panBy({ scale: 2, x: 0, y: 0 }, 4000, 4000, g)).toEqual({ scale: 2, x: 300, y: 300 });
  });

  test('a double click zooms to 2.5 about the pointer, and back to rest', () => {
    const zoomed = toggleZoom(REST, { x: 100, y: 50 }, g);
    expect(zoomed).toEqual({ scale: 2.5, x: -150, y: -75 });
    expect(toggleZoom(zoomed, { x: 100, y: 50 }, g)).toEqual(REST);
  });
});

describe('keys', () => {
  const plain = { metaKey: false, ctrlKey: false, altKey: false };
  test.each([
    [{ ...plain, key: '+' }, 'in'],
    [{ ...plain, key: '=' }, 'in'],
    [{ ...plain, key: '-' }, 'out'],
    [{ ...plain, key: '0' }, 'reset'],
    [{ ...plain, key: 'a' }, null],
    [{ ...plain, key: '+', metaKey: true }, null],
    [{ ...plain, key: '=', ctrlKey: true }, null],
    [{ ...plain, key: '0', altKey: true }, null],
  ])('%j zooms %s', (event, expected) => {
    expect(zoomKeyAction(event)).toBe(expected);
  });
});
