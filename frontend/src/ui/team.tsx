import { useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { emailPattern, errorText, formatDate, formatDateTime, inviteMessage, parkedDescription } from '../rules';
import type { InviteResult, Member, Status } from '../types';
import type { ConfirmRequest } from './confirm';
import type { DialogRequest } from './join-dialog';
import { useAction } from './action';
import { Name } from './name';
import { QRCode } from './qr';

interface Props {
  status: Status;
  openDialog: (r: DialogRequest) => void;
  confirm: (r: ConfirmRequest) => void;
}

export function TeamPage({ status, openDialog, confirm }: Props) {
  const [members, setMembers] = useState<Member[] | null>(null);
  const [error, setError] = useState('');
  // A pending person's "New invite" fills the invite form with their name.
  const [inviteFor, setInviteFor] = useState({ name: '', asked: 0 });
  const isHost = status.role === 'host';
  const team = status.team;

  const reload = async () => {
    try {
      setMembers((await call<Member[]>('Members')) ?? []);
      setError('');
    } catch (e) {
      setError(errorText(e));
    }
  };
  // Read again while the page is open: a member learns the team's people from the host some moments after a join
  // or a switch, and people join and leave.
  usePoll(reload, 4000, `${status.fingerprint} ${status.catalogAt}`);

  const remove = (m: Member) =>
    confirm({
      title: m.pending ? `Cancel the invite for ${m.display}?` : `Remove ${m.display} from ${team}?`,
      text: m.pending
        ? 'Their invite stops working, and they leave the list.'
        : 'Their computer is disconnected and their shared folders disappear for everyone. Any unused invite for them stops working.',
      confirm: m.pending ? 'Cancel invite' : 'Remove',
      working: m.pending ? 'Cancelling…' : 'Removing…',
      action: async () => {
        await call('RemoveMember', m.slug);
        await reload();
      },
    });
  const leave = () =>
    confirm(
      isHost
        ? { title: `Delete ${team}?`, text: 'Everyone will be disconnected. Framewick restarts afterwards.', confirm: 'Delete team', working: 'Deleting…', action: () => call('Leave') }
        : {
            title: `Leave ${team}?`,
            text: "This computer forgets the team, and you'll need a new invite to rejoin. Framewick restarts afterwards.",
            confirm: 'Leave team',
            working: 'Leaving…',
            action: () => call('Leave'),
          },
    );
  const parked = status.parked ?? [];

  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">{team}</h1>
      {error && <p class="error" role="alert">{error}</p>}
      <ul class="members" aria-label="Members">
        {(members ?? []).map((m) => (
          <li key={m.slug} class={m.pending ? 'member pending' : 'member'}>
            <span class="avatar" aria-hidden="true">{(m.display || m.slug).charAt(0).toUpperCase()}</span>
            <span class="name">
              {m.display}
              {m.slug === status.me.slug && ' (you)'}
              {m.pending && <span class="muted small sub">Invited, hasn't joined yet</span>}
            </span>
            {isHost && m.pending && (
              <button type="button" class="small" onClick={() => setInviteFor((f) => ({ name: m.display, asked: f.asked + 1 }))}
                aria-label={`New invite for ${m.display}`}
                title="Invite links aren't kept once made. This fills in the form for a new one.">New invite</button>
            )}
            {isHost && m.slug !== status.me.slug && (
              <button type="button" class="small" onClick={() => remove(m)} aria-label={`Remove ${m.display}`}>{m.pending ? 'Cancel invite' : 'Remove'}</button>
            )}
          </li>
        ))}
      </ul>
      {isHost ? (
        <InviteCard key={inviteFor.asked} status={status} members={members ?? []} onInvited={reload} initialName={inviteFor.name} />
      ) : (
        <p class="muted notice">Only the team's host computer can invite people.</p>
      )}
      <div class="card">
        <div class="heading">
          <h2>Other teams</h2>
          <button type="button" onClick={() => openDialog({})}>Join another team…</button>
        </div>
        {parked.length ? (
          <ul class="rows">
            {parked.map((p) => (
              <li key={p.id} class="row">
                <div class="name">
                  <Name text={p.team} />
                  <div class="muted small">{parkedDescription(p)} · set aside {formatDate(p.parkedAt)}</div>
                </div>
                <button type="button" class="small" onClick={() => openDialog({ parked: p.id })} aria-label={`Switch to ${p.team}`}>Switch</button>
              </li>
            ))}
          </ul>
        ) : (
          <p class="muted">
            Got an invite to someone else's team? Join it here. {team} is set aside on this computer, not deleted, and you can switch back anytime.
          </p>
        )}
      </div>
      <details class="card details">
        <summary>Connection details</summary>
        <p>Team server: <span class="mono">{status.serverUrl}</span></p>
        <p>Fingerprint: <span class="mono">{status.fingerprint}</span></p>
        <p>
          This computer on the team network: <span class="mono">{status.tailnetIp}</span>
          {status.hostPath && ` (${status.hostPath} to host)`}
        </p>
        <button type="button" class="danger" onClick={leave}>{isHost ? 'Delete team' : 'Leave team'}</button>
      </details>
    </section>
  );
}

function InviteCard({ status, members, onInvited, initialName }: {
  status: Status;
  members: Member[];
  onInvited: () => Promise<void>;
  initialName: string;
}) {
  const [name, setName] = useState(initialName);
  const [email, setEmail] = useState('');
  const { busy, error, run } = useAction();
  const [result, setResult] = useState<InviteResult | null>(null);
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState('');
  const mail = email.trim();
  const badEmail = mail !== '' && !emailPattern.test(mail);
  const ready = name.trim() !== '' && !badEmail && !busy;

  const submit = () =>
    ready &&
    run(async () => {
      const invite = await call<InviteResult>('Invite', name.trim(), mail);
      // The message names the person as the member list does, so it is read again first.
      await onInvited();
      setResult(invite);
      setCopied(false);
      setCopyError('');
    });

  const invitee = result ? members.find((m) => m.slug === result.member)?.display || result.member : '';
  const expires = result ? formatDateTime(result.expires) : '';
  const message = result ? inviteMessage(invitee, status.me.display, status.team, result.link, expires) : '';
  const copy = async () => {
    setCopyError('');
    try {
      await navigator.clipboard.writeText(message);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      setCopyError(`Couldn't copy to the clipboard: ${errorText(e)}`);
    }
  };
  return (
    <div class="card invite">
      <h2>Invite someone</h2>
      <form class="invite-form" onSubmit={(e) => (e.preventDefault(), submit())}>
        <label class="field">
          <span>Their name</span>
          <input type="text" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>Their email (optional)</span>
          <input type="email" value={email} aria-invalid={badEmail} aria-describedby="email-error" onInput={(e) => setEmail(e.currentTarget.value)} />
        </label>
        <button type="submit" class="primary" disabled={!ready}>
          {busy ? (mail ? 'Sending…' : 'Creating…') : mail ? 'Create and email' : 'Create invite'}
        </button>
      </form>
      <p class="error" id="email-error" role="alert">{badEmail ? "That doesn't look like an email address." : error}</p>
      {result && (
        <div class="invite-result">
          <QRCode text={result.link} label={`QR code of the invite link for ${invitee}`} />
          <div class="invite-text">
            {result.emailedTo && (
              <p>Emailed to <b>{result.emailedTo}</b>. You can also send the link below yourself.</p>
            )}
            {result.emailError && <p class="warn-text">Couldn't email it: {errorText(result.emailError)}.</p>}
            <p>Send this to <b>{invitee}</b>. It works once and expires {expires}.</p>
            <label class="sr-only" for="invite-message">Invite message</label>
            <textarea id="invite-message" readOnly rows={8} value={message} />
            <div class="actions start">
              <button type="button" class="primary" onClick={copy}>{copied ? 'Copied' : 'Copy invite'}</button>
              {copyError && <span class="error" role="alert">{copyError}</span>}
            </div>
            <p class="muted small">
              Treat it like a password: anyone with this link can join as them. For that reason it isn't kept anywhere: once you
              leave this page it can't be shown again, and if it's lost you make a new invite for them.
            </p>
          </div>
        </div>
      )}
    </div>
  );
}
