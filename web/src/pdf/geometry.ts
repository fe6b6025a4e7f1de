// Where a point of a drawn page lies on the PDF page, and back. A drawn page shows the page's visible
// box (`view`: x0, y0, x1, y1 in PDF units, y upwards) turned clockwise by its rotation and scaled;
// points on the drawing are CSS pixels from its top left corner, y downwards.

export interface PageGeometry {
  /** The page's visible box in PDF units: [x0, y0, x1, y1]. */
  view: readonly [number, number, number, number];
  /** Clockwise, in degrees: 0, 90, 180 or 270 (other multiples of 90 are brought into that range). */
  rotation: number;
  /** CSS pixels per PDF unit. */
  scale: number;
}

export interface Point {
  x: number;
  y: number;
}

/** A rectangle in PDF units: its lower left corner and its size along the page's own axes. */
export interface PdfRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

const turn = (rotation: number) => ((((Math.round(rotation / 90) * 90) % 360) + 360) % 360) as 0 | 90 | 180 | 270;

/** The drawn page's size in CSS pixels. */
export function drawnSize(page: PageGeometry): { width: number; height: number } {
  const [x0, y0, x1, y1] = page.view;
  const width = (x1 - x0) * page.scale;
  const height = (y1 - y0) * page.scale;
  return turn(page.rotation) % 180 === 0 ? { width, height } : { width: height, height: width };
}

/** The PDF point under a point of the drawing. */
export function drawnToPdf(page: PageGeometry, at: Point): Point {
  const [x0, y0, x1, y1] = page.view;
  const u = at.x / page.scale;
  const v = at.y / page.scale;
  switch (turn(page.rotation)) {
    case 0:
      return { x: x0 + u, y: y1 - v };
    case 90:
      return { x: x0 + v, y: y0 + u };
    case 180:
      return { x: x1 - u, y: y0 + v };
    case 270:
      return { x: x1 - v, y: y1 - u };
  }
}

/** Where a PDF point shows on the drawing. */
export function pdfToDrawn(page: PageGeometry, at: Point): Point {
  const [x0, y0, x1, y1] = page.view;
  const s = page.scale;
  switch (turn(page.rotation)) {
    case 0:
      return { x: (at.x - x0) * s, y: (y1 - at.y) * s };
    case 90:
      return { x: (at.y - y0) * s, y: (at.x - x0) * s };
    case 180:
      return { x: (x1 - at.x) * s, y: (at.y - y0) * s };
    case 270:
      return { x: (y1 - at.y) * s, y: (x1 - at.x) * s };
  }
}

/** A rectangle of the drawing (top left corner and size, CSS pixels) as a PDF rectangle. */
export function drawnRectToPdf(page: PageGeometry, rect: Point & { width: number; height: number }): PdfRect {
  const a = drawnToPdf(page, rect);
  const b = drawnToPdf(page, { x: rect.x + rect.width, y: rect.y + rect.height });
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

/** Where a PDF rectangle shows on the drawing: top left corner and size in CSS pixels. */
export function pdfRectToDrawn(page: PageGeometry, rect: PdfRect): Point & { width: number; height: number } {
  const a = pdfToDrawn(page, rect);
  const b = pdfToDrawn(page, { x: rect.x + rect.width, y: rect.y + rect.height });
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

/**
 * A rectangle of `size` (CSS pixels, as the user sees it) whose top left corner is at `at` on the
 * drawing, moved inside the page where it would cross an edge; answered in PDF units.
 */
export function placeOnPage(page: PageGeometry, at: Point, size: { width: number; height: number }): PdfRect {
  const drawn = drawnSize(page);
  const width = Math.min(size.width, drawn.width);
  const height = Math.min(size.height, drawn.height);
  const x = Math.min(Math.max(at.x, 0), drawn.width - width);
  const y = Math.min(Math.max(at.y, 0), drawn.height - height);
  return drawnRectToPdf(page, { x, y, width, height });
}

/** Whether a PDF rectangle lies on the page's visible box. */
export function insidePage(view: PageGeometry['view'], rect: PdfRect, slack = 1e-6): boolean {
  const [x0, y0, x1, y1] = view;
  const finite = [rect.x, rect.y, rect.width, rect.height].every(Number.isFinite);
  return finite && rect.width > 0 && rect.height > 0 && rect.x >= x0 - slack && rect.y >= y0 - slack && rect.x + rect.width <= x1 + slack && rect.y + rect.height <= y1 + slack;
}
