import { describe, expect, test } from 'vitest';
import { keepUnchanged, rowSpan } from '../../src/rows';
import type { Item } from '../../src/types';

const row = 44;
const overscan = 8;

describe('the rows drawn for a scroll position', () => {
  // [what, pixels of the list above the scroller's top, scroller height, rows, start, end]
  test.each([
    ['the top of a long list', 0, 440, 10_000, 0, 18],
    ['the middle, rows aligned', 5_000 * row, 440, 10_000, 4_992, 5_018],
    ['the middle, half a row scrolled', 5_000 * row + 22, 440, 10_000, 4_992, 5_019],
    ['the very end', 10_000 * row - 440, 440, 10_000, 9_982, 10_000],
    ['a taller window at the same place', 5_000 * row, 880, 10_000, 4_992, 5_028],
    ['the smallest window', 5_000 * row, 200, 10_000, 4_992, 5_013],
    ['a list that starts lower down the page', -100, 440, 10_000, 0, 16],
    ['a list below the fold', -600, 440, 10_000, 0, 8],
    ['a short list, all of it', 0, 440, 3, 0, 3],
    ['an empty list', 0, 440, 0, 0, 0],
    ['scrolled past a list that shrank', 9_000 * row, 440, 100, 100, 100],
  ])('%s', (_, above, height, count, start, end) => {
    expect(rowSpan(above, height, row, count, overscan)).toEqual({ start, end });
  });

  test('every row that shows is drawn, with at most the overscan beyond, at any offset and height', () => {
    const count = 1_000;
    const wrong: string[] = [];
    for (const height of [1, 43, 44, 45, 520, 1_080]) {
      for (let above = -300; above <= count * row; above += 7) {
        const { start, end } = rowSpan(above, height, row, count, overscan);
        const firstShown = Math.max(0, Math.floor(above / row));
        const lastShown = Math.min(count - 1, Math.ceil((above + height) / row) - 1);
        const covers = lastShown < firstShown || (start <= firstShown && end > lastShown);
        const tight = lastShown < firstShown || (firstShown - start <= overscan && end - 1 - lastShown <= overscan);
        if (!covers || !tight || start < 0 || start > end || end > count) wrong.push(`${above}+${height}: ${start}..${end}`);
      }
    }
    expect(wrong).toEqual([]);
  });
});

function frame(n: number, extra: Partial<Item> = {}): Item {
  return {
    id: `f:reel:${n}`, parent: 's:reel', name: `scan.${n}.exr`, dir: false, size: 12_746_752, mtime: 1765790000,
    version: '00000000000000a1', owner: 'maya', online: true, cached: 0, ...extra,
  };
}

describe('a poll keeps the rows it did not change', () => {
  const shown = [frame(1), frame(2), frame(3)];
  // Every answer is a fresh copy, as from the service.
  const answer = (items: Item[]) => structuredClone(items);

  test('an unchanged answer is the shown list itself', () => {
    expect(keepUnchanged(shown, answer(shown))).toBe(shown);
    const empty: Item[] = [];
    expect(keepUnchanged(empty, [])).toBe(empty);
  });

  // [what, the answer, which of its items must be the shown objects]
  test.each([
    ['one frame got cached bytes', [frame(1), frame(2, { cached: 1_048_576 }), frame(3)], [true, false, true]],
    ['one frame got pinned (a key appears)', [frame(1), frame(2), frame(3, { pinned: true })], [true, true, false]],
    ['its owner went offline', [frame(1, { online: false }), frame(2), frame(3)], [false, true, true]],
    ['a frame was added', [frame(1), frame(2), frame(3), frame(4)], [true, true, true, false]],
    ['a frame was removed', [frame(1), frame(3)], [true, true]],
    ['the order changed', [frame(3), frame(1), frame(2)], [true, true, true]],
  ])('%s: a new list, reusing the rest', (_, next, reused) => {
    const out = keepUnchanged(shown, answer(next));
    expect(out).not.toBe(shown);
    expect(out).toEqual(next);
    out.forEach((item, i) => expect(shown.includes(item)).toBe(reused[i]));
  });

  test('the first answer of a folder is taken as it is', () => {
    const first = answer(shown);
    expect(keepUnchanged(null, first)).toBe(first);
  });
});
