// Long lists: which rows to draw for a scroll position, and keeping the rows a poll did not change.
import type { Item } from './types';

// Rows [start, end) of a list to draw.
export interface RowSpan {
  start: number;
  end: number;
}

// The rows of `count` rows of `rowHeight` pixels that show when `above` pixels of the list are scrolled out above
// the scroller's top (negative while the list starts lower down) and the scroller shows `height` pixels, with
// `overscan` more rows on either side so that a fast scroll or a Tab to the next row finds it drawn already.
export function rowSpan(above: number, height: number, rowHeight: number, count: number, overscan: number): RowSpan {
  const first = Math.floor(Math.max(0, above) / rowHeight);
  const last = Math.ceil(Math.max(0, above + height) / rowHeight);
  const end = Math.min(count, last + overscan);
  return { start: Math.min(end, Math.max(0, first - overscan)), end };
}

function sameItem(a: Item, b: Item): boolean {
  const keys = Object.keys(a) as (keyof Item)[];
  return keys.length === Object.keys(b).length && keys.every((k) => a[k] === b[k]);
}

// The poll's answer with every item equal to one already shown replaced by that object, and the shown list itself
// when nothing changed: rows then redraw only for what changed.
export function keepUnchanged(shown: Item[] | null, answer: Item[]): Item[] {
  if (!shown) return answer;
  const byID = new Map(shown.map((item) => [item.id, item]));
  let changed = shown.length !== answer.length;
  const out = answer.map((item, i) => {
    const old = byID.get(item.id);
    const kept = old && sameItem(old, item) ? old : item;
    if (kept !== shown[i]) changed = true;
    return kept;
  });
  return changed ? out : shown;
}
