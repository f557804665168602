import { useEffect, useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { errorText, revealedPath } from '../rules';
import type { FolderListing, Member, Share } from '../types';
import { useAction } from './action';
import type { ConfirmRequest } from './confirm';
import { FolderIcon } from './art';
import { Name } from './name';

export function SharesPage({ pendingShare, clearPendingShare, confirm }: {
  pendingShare: string;
  clearPendingShare: () => void;
  confirm: (r: ConfirmRequest) => void;
}) {
  const [shares, setShares] = useState<Share[] | null>(null);
  const [members, setMembers] = useState<Member[]>([]);
  const [formPath, setFormPath] = useState('');
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [error, setError] = useState('');
  const [revealed, setRevealed] = useState('');

  const reload = async () => {
    const [s, m] = await Promise.allSettled([call<Share[]>('Shares'), call<Member[]>('Members')]);
    if (s.status === 'fulfilled') setShares(s.value ?? []);
    else setError(errorText(s.reason));
    if (m.status === 'fulfilled') setMembers(m.value ?? []);
  };
  // Read again while shown: a shared folder can be moved away, or brought back, at any time.
  usePoll(reload, 4000);
  useEffect(() => {
    if (pendingShare) {
      setFormPath(pendingShare);
      clearPendingShare();
    }
  }, [pendingShare]);

  // The desktop's chooser answers the chosen path; a browser far from the desktop gets a listing to walk instead.
  const pick = async (from?: string) => {
    try {
      const answer = await call<string | FolderListing>('PickFolder', ...(from === undefined ? [] : [from]));
      if (typeof answer === 'string') {
        if (answer) setFormPath(answer);
      } else if (answer) setListing(answer);
    } catch (e) {
      // A cancelled choice does nothing; a folder asked for by its path says why it can't be opened.
      if (from !== undefined) setError(errorText(e));
    }
  };
  const unshare = (share: Share) =>
    confirm({
      title: `Stop sharing ${share.name}?`,
      text: 'It disappears for everyone on the team, also from files they kept downloaded. The folder stays where it is on this computer.',
      confirm: 'Stop sharing',
      working: 'Stopping…',
      action: async () => {
        setError('');
        try {
          await call('Unshare', share.id);
        } finally {
          reload();
        }
      },
    });
  const names = (grants: string[] | null) =>
    grants?.includes('team')
      ? 'Whole team'
      : (grants ?? []).map((slug) => members.find((m) => m.slug === slug)?.display || slug).join(', ');

  return (
    <section aria-labelledby="page-title">
      <div class="heading">
        <h1 id="page-title">My shares</h1>
        <button type="button" class="primary" onClick={() => pick()}>Share a folder…</button>
      </div>
      <p class="muted">
        Folders stay where they are. Teammates read them straight from this computer, only the parts they use. Tip:
        right-click any folder in Files and choose <b>Share with Team</b>.
      </p>
      {listing && (
        <FolderChooser key={listing.path} listing={listing} open={pick} onCancel={() => setListing(null)}
          onChoose={(path) => (setListing(null), setFormPath(path))} />
      )}
      {formPath && (
        <ShareForm key={formPath} path={formPath} members={members} onDone={() => (setFormPath(''), reload())} onCancel={() => setFormPath('')} />
      )}
      {error && <p class="error" role="alert">{error}</p>}
      {revealed && <p class="muted" role="status">{revealed}</p>}
      <ul class="rows">
        {(shares ?? []).map((s) => (
          <li key={s.id} class={s.missing ? 'row share missing' : 'row share'}>
            <FolderIcon />
            <div class="name">
              {s.missing ? (
                <Name text={s.name} />
              ) : (
                <button type="button" class="link" onClick={() => call('RevealLocal', s.root).then((path) => setRevealed(revealedPath(path)), (e) => setError(errorText(e)))}><Name text={s.name} /></button>
              )}
              <Name class="muted small path sub" text={s.root} />
              {s.missing && (
                <p class="warn-text small sub problem" role="status">
                  This folder is no longer at this place, so teammates can't open its files. Put it back there, or stop sharing it.
                </p>
              )}
            </div>
            <span class="who">{names(s.grants)}</span>
            <button type="button" class="small" onClick={() => unshare(s)} aria-label={`Stop sharing ${s.name}`}>Stop sharing</button>
          </li>
        ))}
      </ul>
    </section>
  );
}

function ShareForm(props: { path: string; members: Member[]; onDone: () => void; onCancel: () => void }) {
  const [grants, setGrants] = useState<string[]>(['team']);
  const { busy, error, run } = useAction();
  const everyone = grants.includes('team');
  const toggle = (slug: string, on: boolean) => {
    const people = grants.filter((g) => g !== 'team' && g !== slug);
    setGrants(on ? [...people, slug] : people);
  };
  const submit = () => run(async () => (await call('Share', props.path, grants), props.onDone()));
  return (
    <form class="card share-form" aria-label="Share a folder" onSubmit={(e) => (e.preventDefault(), submit())}>
      <p>Share <b>{props.path}</b> with</p>
      <fieldset>
        <legend class="sr-only">Who can see it</legend>
        <label class="check">
          <input type="radio" name="grant" checked={everyone} onChange={() => setGrants(['team'])} data-autofocus />
          <span>Everyone on the team</span>
        </label>
        <label class="check">
          <input type="radio" name="grant" checked={!everyone} onChange={() => setGrants([])} />
          <span>Only these people:</span>
        </label>
        {!everyone && (
          <div class="people">
            {props.members.map((m) => (
              <label class="check" key={m.slug}>
                <input type="checkbox" checked={grants.includes(m.slug)} onChange={(e) => toggle(m.slug, e.currentTarget.checked)} />
                <span>{m.display || m.slug}</span>
              </label>
            ))}
          </div>
        )}
      </fieldset>
      {error && <p class="error" role="alert">{error}</p>}
      <div class="actions">
        <button type="button" onClick={props.onCancel} disabled={busy}>Cancel</button>
        <button type="submit" class="primary" disabled={busy || grants.length === 0}>Share</button>
      </div>
    </form>
  );
}

function FolderChooser(props: { listing: FolderListing; open: (path: string) => void; onChoose: (path: string) => void; onCancel: () => void }) {
  const { path, parent, folders } = props.listing;
  const [typed, setTyped] = useState(path);
  return (
    <div class="card chooser" role="group" aria-label="Choose a folder to share">
      <div class="heading">
        <b class="mono">{path}</b>
        <button type="button" class="small" disabled={!parent} onClick={() => props.open(parent)}>Up</button>
      </div>
      <form class="go" onSubmit={(e) => (e.preventDefault(), typed.trim() && props.open(typed.trim()))}>
        <label class="sr-only" for="chooser-path">Folder path</label>
        <input id="chooser-path" type="text" class="mono" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        <button type="submit" class="small">Go</button>
      </form>
      {!(folders ?? []).length && <p class="muted small">No folders inside this one.</p>}
      <ul class="folders">
        {(folders ?? []).map((f) => (
          <li key={f.path}>
            <button type="button" class="link" onClick={() => props.open(f.path)}>
              <FolderIcon /> {f.name}
            </button>
          </li>
        ))}
      </ul>
      <div class="actions">
        <button type="button" onClick={props.onCancel}>Cancel</button>
        <button type="button" class="primary" onClick={() => props.onChoose(path)}>Choose this folder</button>
      </div>
    </div>
  );
}
