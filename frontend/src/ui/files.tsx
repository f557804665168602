import { Component } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { errorCode, errorText, formatBytes } from '../rules';
import { keepUnchanged, rowSpan, type RowSpan } from '../rows';
import type { Item } from '../types';
import { FileIcon, FolderIcon } from './art';
import { Name } from './name';
import { Progress } from './progress';

interface Crumb {
  id: string;
  name: string;
}

export function FilesPage() {
  const [trail, setTrail] = useState<Crumb[]>([]);
  const [listing, setListing] = useState<{ folder: string; items: Item[] } | null>(null);
  const [error, setError] = useState('');
  const [actionError, setActionError] = useState('');
  const folder = trail.length ? trail[trail.length - 1].id : 'd:shared';

  const load = async () => {
    try {
      const answer = (await call<Item[] | null>('Browse', folder)) ?? [];
      setListing((prev) => {
        const shown = prev?.folder === folder ? prev.items : null;
        const items = keepUnchanged(shown, answer);
        return items === shown ? prev : { folder, items };
      });
      setError('');
    } catch (e) {
      // The folder went away (unshared, or its owner left): back to the top, saying so, instead of a stale list.
      if (errorCode(e) === 'no-such-item' && folder !== 'd:shared') {
        setTrail([]);
        setListing(null);
        setActionError("That folder isn't shared with you any more.");
        return;
      }
      setError(errorText(e));
    }
  };
  usePoll(load, 2000, folder);

  const open = (item: Item) => {
    // Rows of the folder being left stay shown until the next answers; they open nothing meanwhile.
    if (listing?.folder !== folder) return;
    setTrail([...trail, { id: item.id, name: item.name }]);
    setError('');
    setActionError('');
  };
  const flip = async (item: Item) => {
    setActionError('');
    try {
      await call('SetPinned', item.id, !item.pinned);
    } catch (e) {
      setActionError(errorText(e));
    }
    await load();
  };
  // Rows skip redrawing when only the page around them changed, so they reach the handlers through one stable box.
  const actions = useRef<RowActions>({ open, flip });
  actions.current = { open, flip };

  const items = listing?.items ?? [];
  return (
    <section aria-labelledby="page-title">
      <nav class="crumbs" aria-label="Folder path">
        <h1 id="page-title" class="crumb-root">
          {trail.length ? <button type="button" class="link" onClick={() => setTrail([])}>Shared with me</button> : 'Shared with me'}
        </h1>
        {trail.map((c, i) => (
          <span key={c.id}>
            <span class="sep" aria-hidden="true">{' / '}</span>
            {i === trail.length - 1 ? (
              <span aria-current="location"><Name text={c.name} /></span>
            ) : (
              <button type="button" class="link" onClick={() => setTrail(trail.slice(0, i + 1))}><Name text={c.name} /></button>
            )}
          </span>
        ))}
      </nav>
      {error && <p class="error" role="alert">{error}</p>}
      {actionError && <p class="error" role="alert">{actionError}</p>}
      {listing && items.length === 0 && !error && listing.folder === 'd:shared' && (
        <div class="empty">
          <p>Nothing shared with you yet.</p>
          <p class="muted">
            When a teammate right-clicks a folder in Files and chooses <b>Share with Team</b>, it shows up here and in
            Files under <b>Framewick</b>, ready to import into your editing software.
          </p>
        </div>
      )}
      <Rows items={items} folder={listing?.folder ?? ''} busy={listing?.folder !== folder} actions={actions} />
    </section>
  );
}

interface RowActions {
  open: (item: Item) => void;
  flip: (item: Item) => void;
}

// Rows have one fixed height, so that the row at any scroll position is known without drawing the rows above it.
const rowHeight = 44;
const overscan = 8;

// The element whose scrolling moves the list: the workspace's content pane.
function scrollerOf(el: HTMLElement): HTMLElement {
  for (let at = el.parentElement; at; at = at.parentElement) {
    const y = getComputedStyle(at).overflowY;
    if (y === 'auto' || y === 'scroll') return at;
  }
  return document.documentElement;
}

// The rows in view of the list's scroller, measured again on every scroll and resize.
function useRowSpan(list: { current: HTMLUListElement | null }, count: number, folder: string): RowSpan {
  const [span, setSpan] = useState<RowSpan>({ start: 0, end: 0 });
  // Another folder starts at its top.
  useLayoutEffect(() => {
    if (list.current) scrollerOf(list.current).scrollTop = 0;
  }, [folder]);
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const scroller = scrollerOf(el);
    const measure = () => {
      const top = scroller === document.documentElement ? 0 : scroller.getBoundingClientRect().top;
      const next = rowSpan(top - el.getBoundingClientRect().top, scroller.clientHeight, rowHeight, count, overscan);
      setSpan((prev) => (prev.start === next.start && prev.end === next.end ? prev : next));
    };
    measure();
    const target = scroller === document.documentElement ? window : scroller;
    target.addEventListener('scroll', measure, { passive: true });
    const resized = new ResizeObserver(measure);
    resized.observe(scroller);
    return () => {
      target.removeEventListener('scroll', measure);
      resized.disconnect();
    };
  }, [count]);
  return span;
}

interface RowsProps {
  items: Item[];
  folder: string;
  busy: boolean;
  actions: { current: RowActions };
}

// Only the rows in view are in the page: a folder of a whole reel's frames scrolls as lightly as one of a few clips.
// The list keeps the full height, so the scroll bar tells where one is.
function Rows({ items, folder, busy, actions }: RowsProps) {
  const list = useRef<HTMLUListElement>(null);
  const span = useRowSpan(list, items.length, folder);
  // The row holding the focus stays drawn when it scrolls away, so that the focus and Tab order survive.
  const [focused, setFocused] = useState('');
  const shown: number[] = [];
  for (let i = span.start; i < Math.min(span.end, items.length); i++) shown.push(i);
  const kept = focused ? items.findIndex((item) => item.id === focused) : -1;
  // In list order, so that Tab from it goes the way the list does.
  if (kept >= 0 && kept < span.start) shown.unshift(kept);
  if (kept >= span.end) shown.push(kept);
  return (
    <ul ref={list} class="rows window" aria-busy={busy} style={{ height: items.length * rowHeight }}
      onFocusIn={(e) => setFocused((e.target as HTMLElement).closest('li')?.dataset.id ?? '')}
      onFocusOut={(e) => !list.current?.contains(e.relatedTarget as Node | null) && setFocused('')}>
      {shown.map((i) => (
        <Row key={items[i].id} item={items[i]} index={i} total={items.length} actions={actions} />
      ))}
    </ul>
  );
}

interface RowProps {
  item: Item;
  index: number;
  total: number;
  actions: { current: RowActions };
}

class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    return next.item !== this.props.item || next.index !== this.props.index || next.total !== this.props.total;
  }

  render({ item, index, total, actions }: RowProps) {
    const open = () => actions.current.open(item);
    return (
      <li class={`row${item.online ? '' : ' dim'}`} data-id={item.id} aria-posinset={index + 1} aria-setsize={total}
        style={{ top: index * rowHeight, height: rowHeight }}
        onDblClick={(e) => item.dir && !(e.target as Element).closest('button') && open()}>
        {item.dir ? <FolderIcon /> : <FileIcon />}
        {item.dir ? (
          <span class="name">
            <button type="button" class="link" onClick={open}><Name text={item.name} /></button>
            {!item.online && <span class="state sub">Owner offline</span>}
          </span>
        ) : (
          <span class="name">
            <Name text={item.name} />
            <span class="state sub">{!item.online ? 'Owner offline' : item.pinned ? 'Kept downloaded' : ''}</span>
          </span>
        )}
        {!item.dir && (
          <>
            <span class="size">{formatBytes(item.size)}</span>
            <Progress cached={item.cached} size={item.size} />
            <button type="button" class="small" onClick={() => actions.current.flip(item)}
              aria-label={`${item.pinned ? 'Free up' : 'Keep downloaded'} ${item.name}`}>
              {item.pinned ? 'Free up' : 'Keep downloaded'}
            </button>
          </>
        )}
      </li>
    );
  }
}
