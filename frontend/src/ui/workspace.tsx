import { useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { formatBytes, pageLabels, revealedPath, statusPill } from '../rules';
import type { FinderState, Page, Status } from '../types';
import { useAction } from './action';
import { Mascot } from './art';
import type { ConfirmRequest } from './confirm';
import type { DialogRequest } from './join-dialog';
import { FilesPage } from './files';
import { SharesPage } from './shares';
import { TeamPage } from './team';
import { TransfersPage } from './transfers';

export interface WorkspaceProps {
  status: Status;
  page: Page;
  order: Page[];
  setPage: (p: Page) => void;
  pendingShare: string;
  clearPendingShare: () => void;
  openDialog: (r: DialogRequest) => void;
  confirm: (r: ConfirmRequest) => void;
  refresh: () => void;
}

export function Workspace(props: WorkspaceProps) {
  const { status, page } = props;
  return (
    <div class="workspace">
      <Sidebar {...props} />
      <main class="content" aria-labelledby="page-title">
        <FinderBanner />
        {status.role === 'host' && <HostBanner status={status} refresh={props.refresh} />}
        {status.phase === 'host-offline' && !status.ended && (
          <div class="banner bad" role="status">
            The team's host computer is offline. Files you've already opened still work; everything else waits until it's back.
          </div>
        )}
        <div class="page">
          {status.ended && <EndedState status={status} openDialog={props.openDialog} confirm={props.confirm} />}
          {!status.ended && page === 'files' && <FilesPage />}
          {!status.ended && page === 'shares' && <SharesPage pendingShare={props.pendingShare} clearPendingShare={props.clearPendingShare} confirm={props.confirm} />}
          {!status.ended && page === 'team' && <TeamPage status={status} openDialog={props.openDialog} confirm={props.confirm} />}
          {!status.ended && page === 'transfers' && <TransfersPage />}
        </div>
      </main>
    </div>
  );
}

function Sidebar({ status, page, order, setPage }: WorkspaceProps) {
  const pill = statusPill(status);
  // A browser far from the desktop cannot open a file manager; the browser mode answers the folder's path instead.
  const [folder, setFolder] = useState('');
  const reveal = () => call<unknown>('RevealInFinder').then((path) => setFolder(revealedPath(path)), () => {});
  const active = status.inFlight + status.queued > 0;
  // Arrow keys move between the page buttons, as in a native sidebar.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const from = (e.target as HTMLElement).dataset.page as Page | undefined;
    const i = order.indexOf(from ?? page);
    const next = order[(i + (e.key === 'ArrowDown' ? 1 : order.length - 1)) % order.length];
    e.preventDefault();
    setPage(next);
    (e.currentTarget as HTMLElement).querySelector<HTMLElement>(`[data-page="${next}"]`)?.focus();
  };
  return (
    <nav class="sidebar" aria-label="Framewick">
      <div class="logo">
        <Mascot size={28} />
        <span>Framewick</span>
      </div>
      <div class="team-name">{status.team}</div>
      <div class={`pill ${pill.tone}`} title={pill.title} role="status" aria-label={pill.title ? `${pill.text}: ${pill.title}` : pill.text}>
        <span class="dot" aria-hidden="true" />
        {pill.text}
      </div>
      <ul class="pages" onKeyDown={onKeyDown}>
        {order.map((p) => (
          <li key={p}>
            <button type="button" data-page={p} aria-current={p === page ? 'page' : undefined} class={p === page ? 'active' : ''}
              onClick={() => setPage(p)}>
              {pageLabels[p]}
            </button>
          </li>
        ))}
      </ul>
      <div class="foot">
        <button type="button" class="link" onClick={reveal}>Open in Files</button>
        {folder && <div class="muted small" role="status">{folder}</div>}
        <div class="meter" aria-label="Traffic">
          <div>Fetched {formatBytes(status.bytesFetched)}</div>
          <div>Served {formatBytes(status.bytesServed)}</div>
          <div class="queue">{active ? `${status.inFlight} in flight · ${status.queued} queued` : '\u00a0'}</div>
        </div>
      </div>
    </nav>
  );
}

// The team is over for this computer: what happened, and the two ways on.
function EndedState({ status, openDialog, confirm }: Pick<WorkspaceProps, 'status' | 'openDialog' | 'confirm'>) {
  const team = status.team;
  const removed = status.ended === 'removed';
  const leave = () =>
    confirm({
      title: `Leave ${team}?`,
      text: 'This computer forgets the team. Your folders stay where they are. Framewick restarts afterwards.',
      confirm: 'Leave team',
      working: 'Leaving…',
      action: () => call('Leave'),
    });
  return (
    <section class="ended" aria-labelledby="page-title">
      <Mascot size={72} />
      <h1 id="page-title">{removed ? `You were removed from ${team}` : `${team} was deleted`}</h1>
      <p>
        {removed
          ? "The team's host removed this computer. Nothing is shared with you any more, and your folders are no longer offered to the team."
          : "The team's host deleted this team. Nothing is shared with you any more, and your folders are no longer offered."}
      </p>
      <p class="muted">
        {removed
          ? 'To come back, ask the host for a new invite and join again with it. Or leave the team to start over.'
          : 'Leave it to start over, or join another team with an invite.'}
      </p>
      <div class="actions start">
        <button type="button" class="primary" onClick={() => openDialog({})}>{removed ? 'Join again with a new invite…' : 'Join another team…'}</button>
        <button type="button" onClick={leave}>Leave team</button>
      </div>
    </section>
  );
}

function FinderBanner() {
  const [state, setState] = useState<FinderState | null>(null);
  usePoll(async () => setState(await call<FinderState>('Finder')), 4000);
  if (!state) return null;
  if (state.problem && !state.dev) {
    return (
      <div class="banner warn" role="status">
        <div>
          <b>The team folder can't appear in Files on this computer.</b>
          <div class="muted">{state.problem}</div>
        </div>
      </div>
    );
  }
  return null;
}

function HostBanner({ status, refresh }: { status: Status; refresh: () => void }) {
  const { busy, error, run } = useAction();
  const change = (on: boolean) => run(async () => (await call('SetKeepAwake', on), refresh()));
  return (
    <div class="banner host">
      <div>
        Your team runs on this computer. <span class="muted">It goes offline while this computer sleeps.</span>
        {error && <span class="error" role="alert"> {error}</span>}
      </div>
      <label class="check">
        <input type="checkbox" checked={status.keepAwake} disabled={busy} onChange={(e) => change(e.currentTarget.checked)} />
        <span>Keep awake</span>
      </label>
    </div>
  );
}
