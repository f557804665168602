import { useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { errorCode, errorText, formatBytes } from '../rules';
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
      const items = await call<Item[]>('Browse', folder);
      setListing({ folder, items: items ?? [] });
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
      <ul class="rows" aria-busy={listing?.folder !== folder}>
        {items.map((item) => (
          <li key={item.id} class={`row${item.online ? '' : ' dim'}`} onDblClick={(e) => item.dir && !(e.target as Element).closest('button') && open(item)}>
            {item.dir ? <FolderIcon /> : <FileIcon />}
            {item.dir ? (
              <span class="name">
                <button type="button" class="link" onClick={() => open(item)}><Name text={item.name} /></button>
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
                <button type="button" class="small" onClick={() => flip(item)} aria-label={`${item.pinned ? 'Free up' : 'Keep downloaded'} ${item.name}`}>
                  {item.pinned ? 'Free up' : 'Keep downloaded'}
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
