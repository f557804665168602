import { useCallback, useEffect, useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call, onConnection, onEvent, type Connection } from '../service';
import { eventValue, pageOrder, parseLink, type Content } from '../rules';
import type { Item, Page, Share, Status } from '../types';
import { Mascot } from './art';
import { ConfirmDialog, type ConfirmRequest } from './confirm';
import { JoinDialog, type DialogRequest } from './join-dialog';
import { Onboarding } from './onboarding';
import { Workspace } from './workspace';

export function App() {
  const [status, setStatus] = useState<Status | null>(null);
  const [page, setPage] = useState<Page | null>(null);
  const [content, setContent] = useState<Content | null>(null);
  const [pendingCode, setPendingCode] = useState('');
  const [pendingShare, setPendingShare] = useState('');
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [connection, setConnection] = useState<Connection>({ state: 'ok' });
  const role = status?.role ?? '';
  useEffect(() => onConnection(setConnection), []);

  const refresh = useCallback(() => call<Status>('Status').then(setStatus, () => {}), []);
  // While a join runs the daemon already reports the new role; the join form stays until it answers.
  const [joining, setJoining] = useState(false);

  const handleURL = useCallback((url: unknown) => {
    const link = typeof url === 'string' ? parseLink(url) : null;
    if (!link) return;
    if ('code' in link) setPendingCode(link.code);
    else {
      setPendingShare(link.sharePath);
      setPage('shares');
    }
  }, []);

  useEffect(() => {
    call<string>('PendingURL').then(handleURL, () => {});
    return onEvent((name, data) => {
      const value = eventValue<unknown>(data);
      if (name === 'fwk:status' && value && typeof value === 'object') setStatus(value as Status);
      else if (name === 'fwk:url') handleURL(value);
      else if (name === 'fwk:join-other') setDialog({});
      else if (name === 'fwk:switch-to' && typeof value === 'string') setDialog({ parked: value });
    });
  }, []);

  usePoll(async () => setStatus(await call<Status>('Status')), 3000);

  usePoll(
    async () => {
      const [shares, shared] = await Promise.allSettled([call<Share[] | null>('Shares'), call<Item[] | null>('Browse', 'd:shared')]);
      // A failed read keeps what was known.
      const has = (r: PromiseSettledResult<unknown[] | null>, known = false) =>
        r.status === 'fulfilled' ? (r.value?.length ?? 0) > 0 : known;
      setContent((prev) => {
        const next = { own: has(shares, prev?.own), shared: has(shared, prev?.shared) };
        return prev && prev.own === next.own && prev.shared === next.shared ? prev : next;
      });
    },
    3000,
    role,
    role !== '',
  );

  useEffect(() => {
    if (role === '') {
      setContent(null);
      setPage(null);
    }
  }, [role]);

  useEffect(() => {
    if (role && pendingCode) {
      setDialog({ code: pendingCode });
      setPendingCode('');
    }
  }, [role, pendingCode]);

  // The sidebar's order is chosen once per team: pages never move under the cursor when footage first arrives.
  const teamKey = status ? `${status.fingerprint} ${status.me.slug}` : '';
  const [chosenOrder, setChosenOrder] = useState<{ team: string; order: Page[] } | null>(null);
  useEffect(() => {
    if (role && content !== null && chosenOrder?.team !== teamKey) setChosenOrder({ team: teamKey, order: pageOrder(role, content) });
  }, [role, content, teamKey]);
  const order = chosenOrder?.team === teamKey ? chosenOrder.order : pageOrder(role, content ?? { own: false, shared: false });
  useEffect(() => {
    if (role && content !== null && page === null) setPage(order[0]);
  }, [role, content, page]);

  let view;
  if (connection.state !== 'ok') {
    view = <Unreachable connection={connection} />;
  } else if (!status || (role && !joining && (content === null || page === null))) {
    view = (
      <main class="loading" aria-busy="true">
        <Mascot size={96} className="bob" />
        <p role="status">Waking up Wick…</p>
      </main>
    );
  } else if (!role || joining) {
    // A link that arrives during onboarding starts it again at the join step with its code.
    view = (
      <Onboarding key={pendingCode} status={status} pendingCode={pendingCode} openDialog={setDialog}
        onStatus={(s) => (setPendingCode(''), setStatus(s))} onJoining={setJoining} refresh={refresh} />
    );
  } else {
    // Keyed by the team: every list the pages hold is read again after a join or a switch.
    view = (
      <Workspace key={teamKey} status={status} page={page!} order={order} setPage={setPage} pendingShare={pendingShare}
        clearPendingShare={() => setPendingShare('')} openDialog={setDialog} confirm={setConfirm} refresh={refresh} />
    );
  }

  return (
    <>
      {view}
      {dialog && status && connection.state === 'ok' && (
        // A new request (a tray item, a link) while the dialog is open starts it afresh.
        <JoinDialog key={JSON.stringify(dialog)} request={dialog} status={status} onClose={() => setDialog(null)} onStatus={setStatus} refresh={refresh} />
      )}
      {confirm && <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />}
    </>
  );
}

// The browser mode without fwkd behind the page: stopped (the status poll brings the page back once it runs), or
// started again with a secret this tab doesn't hold.
function Unreachable({ connection }: { connection: Connection }) {
  const stopped = connection.state === 'stopped';
  return (
    <main class="unreachable" aria-labelledby="page-title">
      <Mascot size={96} />
      <div class="pill off" role="status">
        <span class="dot" aria-hidden="true" />
        {stopped ? 'Not running' : 'Not connected'}
      </div>
      <h1 id="page-title">{stopped ? "Framewick isn't running" : "This page's key no longer works"}</h1>
      {stopped ? (
        <p>Start it again on the computer it runs on (fwkd). This page carries on by itself as soon as it's back.</p>
      ) : (
        <p>Framewick was started again with a new key. {connection.state === 'forbidden' && capitalized(connection.text.replace(/^[^:]*:\s*/, ''))}.</p>
      )}
    </main>
  );
}

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
