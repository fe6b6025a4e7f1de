import { describe, expect, it } from 'vitest';
import { drawnSize, drawnToPdf, pdfRectToDrawn, pdfToDrawn, placeOnPage, type PageGeometry } from './geometry';

// A page twice as wide as tall whose visible box is cropped away from the origin, drawn at 2 px per
// PDF unit.
const view = [10, 20, 210, 120] as const;
const at = (rotation: number): PageGeometry => ({ view, rotation, scale: 2 });

describe('a click on a drawn page, in PDF units', () => {
  it.each<[string, number, { width: number; height: number }, Array<[[number, number], [number, number]]>]>([
    // Upright: the drawing's top left corner is the box's top left corner, y turns upwards.
    ['upright', 0, { width: 400, height: 200 }, [[[0, 0], [10, 120]], [[400, 200], [210, 20]], [[20, 10], [20, 115]]]],
    // Turned clockwise: the box's lower left corner comes to the top left, x runs down the drawing.
    ['turned a quarter', 90, { width: 200, height: 400 }, [[[0, 0], [10, 20]], [[200, 400], [210, 120]], [[20, 10], [15, 30]]]],
    ['upside down', 180, { width: 400, height: 200 }, [[[0, 0], [210, 20]], [[400, 200], [10, 120]], [[20, 10], [200, 25]]]],
    ['turned three quarters', 270, { width: 200, height: 400 }, [[[0, 0], [210, 120]], [[200, 400], [10, 20]], [[20, 10], [205, 110]]]],
    ['a rotation given as -90', -90, { width: 200, height: 400 }, [[[20, 10], [205, 110]]]],
    ['a rotation given as 450', 450, { width: 200, height: 400 }, [[[20, 10], [15, 30]]]],
  ])('%s', (_name, rotation, size, points) => {
    const page = at(rotation);
    expect(drawnSize(page)).toEqual(size);
    for (const [[x, y], [px, py]] of points) {
      expect(drawnToPdf(page, { x, y })).toEqual({ x: px, y: py });
      expect(pdfToDrawn(page, { x: px, y: py })).toEqual({ x, y });
    }
  });

  it('follows the scale: the same click at half the scale is twice as far into the page', () => {
    expect(drawnToPdf({ view, rotation: 0, scale: 1 }, { x: 20, y: 10 })).toEqual({ x: 30, y: 110 });
    expect(drawnToPdf({ view, rotation: 0, scale: 0.5 }, { x: 20, y: 10 })).toEqual({ x: 50, y: 100 });
  });
});

describe('a field placed where the user clicked', () => {
  const size = { width: 60, height: 20 };
  it.each<[string, number, [number, number], { x: number; y: number; width: number; height: number }]>([
    // 60×20 px at scale 2 is 30×10 units; its lower left corner lies 10 units under the click.
    ['upright, inside', 0, [20, 10], { x: 20, y: 105, width: 30, height: 10 }],
    // Past the right and bottom edges: pulled back inside the page.
    ['upright, at the corner', 0, [395, 195], { x: 180, y: 20, width: 30, height: 10 }],
    ['left of and above the page', 0, [-5, -5], { x: 10, y: 110, width: 30, height: 10 }],
    // On a page turned a quarter, what the user sees as wide runs along the page's y axis.
    ['turned a quarter', 90, [20, 10], { x: 15, y: 30, width: 10, height: 30 }],
    ['turned a quarter, at the corner', 90, [195, 395], { x: 200, y: 90, width: 10, height: 30 }],
    ['upside down', 180, [20, 10], { x: 170, y: 25, width: 30, height: 10 }],
  ])('%s', (_name, rotation, [x, y], expected) => {
    const page = at(rotation);
    const rect = placeOnPage(page, { x, y }, size);
    expect(rect).toEqual(expected);
    // Drawn back, it keeps the size the user saw and stays on the drawing.
    const drawn = pdfRectToDrawn(page, rect);
    expect([drawn.width, drawn.height]).toEqual([size.width, size.height]);
    const whole = drawnSize(page);
    expect(drawn.x >= 0 && drawn.y >= 0 && drawn.x + drawn.width <= whole.width && drawn.y + drawn.height <= whole.height).toBe(true);
  });

  it('shrinks to a page smaller than the field', () => {
    const tiny: PageGeometry = { view: [0, 0, 20, 5], rotation: 0, scale: 1 };
    expect(placeOnPage(tiny, { x: 3, y: 3 }, { width: 60, height: 20 })).toEqual({ x: 0, y: 0, width: 20, height: 5 });
  });
});
