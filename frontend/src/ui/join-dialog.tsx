import { useEffect, useState } from 'preact/hooks';
import { call } from '../service';
import { reachErrorText } from '../rules';
import type { InviteCheck, Parked, Status } from '../types';
import { useAction } from './action';
import { Modal } from './modal';

export interface DialogRequest {
  code?: string;
  parked?: string;
}

type Step =
  | { kind: 'enter'; current?: string }
  | { kind: 'confirm'; check: InviteCheck }
  | { kind: 'switch'; team: Parked; viaInvite: boolean }
  | { kind: 'switching'; name: string };

function LeavingFacts({ status }: { status: Status }) {
  const team = status.team;
  if (status.ended) {
    return (
      <ul class="facts">
        <li><b>{team}</b> is over for this computer, so it isn't set aside: Framewick forgets it. Your folders stay where they are.</li>
        <li>Framewick restarts to join.</li>
      </ul>
    );
  }
  return (
    <ul class="facts">
      {status.role === 'host' ? (
        <li><b>{team}</b> goes offline for everyone in it until you switch back. Nobody can open its shared footage meanwhile.</li>
      ) : (
        <li>Your shared folders disappear from <b>{team}</b> until you switch back.</li>
      )}
      <li>Nothing is deleted. {team} stays on this computer, and you can switch back from the Team page or the tray.</li>
      <li>Framewick restarts to switch.</li>
    </ul>
  );
}

export function JoinDialog(props: {
  request: DialogRequest;
  status: Status;
  onClose: () => void;
  onStatus: (s: Status) => void;
  refresh: () => void;
}) {
  const { status } = props;
  const parkedTeam = (id?: string) => (id ? status.parked?.find((p) => p.id === id) : undefined);
  const [step, setStep] = useState<Step>(() => {
    const team = parkedTeam(props.request.parked);
    return team ? { kind: 'switch', team, viaInvite: false } : { kind: 'enter' };
  });
  const [text, setText] = useState(props.request.code ?? '');
  const { busy, error, run, setError } = useAction((e) => reachErrorText(e, 'that'));
  const code = text.trim();
  const hasTeam = status.role !== '';

  const check = (value: string) =>
    run(async () => {
      const answer = await call<InviteCheck>('CheckInvite', value);
      const parked = parkedTeam(answer.parked);
      if (answer.current) setStep({ kind: 'enter', current: answer.team });
      else if (parked) setStep({ kind: 'switch', team: parked, viaInvite: true });
      else setStep({ kind: 'confirm', check: answer });
    });

  useEffect(() => {
    if (step.kind === 'enter' && code) check(code);
  }, []);

  const act = (name: string, parked: string) =>
    run(async () => {
      if (!hasTeam && !parked) {
        props.onStatus(await call<Status>('JoinTeam', code));
        props.onClose();
        return;
      }
      await call('SwitchTeam', parked ? '' : code, parked);
      setStep({ kind: 'switching', name });
      setTimeout(() => {
        props.onClose();
        props.refresh();
      }, 1200);
    });

  const dismiss = busy || step.kind === 'switching' ? undefined : props.onClose;
  const errorLine = error && <p class="error" role="alert">{error}</p>;

  let body;
  if (step.kind === 'enter') {
    body = (
      <>
        <h2 id="join-title">Join another team</h2>
        <p>
          Paste the invite code or link you were sent.
          {hasTeam && ' Framewick checks it before anything changes.'}
        </p>
        <label class="sr-only" for="join-code">Invite code or link</label>
        <textarea id="join-code" rows={3} placeholder="fwc_v2_…" value={text} data-autofocus
          onInput={(e) => setText(e.currentTarget.value)} />
        {step.current && <p class="note" role="status">This computer is already in {step.current}.</p>}
        {errorLine}
        <div class="actions">
          <button type="button" disabled={busy} onClick={props.onClose}>Cancel</button>
          <button type="button" class="primary" disabled={busy || !code} onClick={() => check(code)}>
            {busy ? 'Checking…' : 'Continue'}
          </button>
        </div>
      </>
    );
  } else if (step.kind === 'confirm') {
    const team = step.check.team;
    body = (
      <>
        <h2 id="join-title">{team ? `Join ${team}?` : 'Join this team?'}</h2>
        {hasTeam ? (
          <LeavingFacts status={status} />
        ) : (
          <p>
            {step.check.display
              ? `You'll join as ${step.check.display}.`
              : 'The invite checks out: its team server is online and is who the invite says.'}
          </p>
        )}
        {errorLine}
        <div class="actions">
          <button type="button" disabled={busy} onClick={() => (setError(''), setStep({ kind: 'enter' }))}>Back</button>
          <button type="button" class="primary" disabled={busy} data-autofocus onClick={() => act(team || 'the new team', '')}>
            {busy ? 'Joining…' : hasTeam && !status.ended ? `Set aside ${status.team} and join` : team ? `Join ${team}` : 'Join team'}
          </button>
        </div>
      </>
    );
  } else if (step.kind === 'switch') {
    const name = step.team.team;
    body = (
      <>
        <h2 id="join-title">Switch to {name}?</h2>
        {step.viaInvite && (
          <p>This computer was already in {name}, so the invite isn't needed: Framewick switches back to it as you left it.</p>
        )}
        {hasTeam ? <LeavingFacts status={status} /> : <p>Framewick restarts to switch.</p>}
        {errorLine}
        <div class="actions">
          <button type="button" disabled={busy} onClick={props.onClose}>Cancel</button>
          <button type="button" class="primary" disabled={busy} data-autofocus onClick={() => act(name, step.team.id)}>
            {busy ? 'Switching…' : `Switch to ${name}`}
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <h2 id="join-title">Switching to {step.name}…</h2>
        <p role="status">Framewick is restarting. This takes a few seconds.</p>
      </>
    );
  }

  return (
    <Modal labelId="join-title" step={step.kind} onDismiss={dismiss}>
      {body}
    </Modal>
  );
}
