import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { call } from '../service';
import { errorCode, errorText, parkedDescription, reachErrorText } from '../rules';
import { useAction } from './action';
import type { Status } from '../types';
import { Bubbles, Mascot } from './art';
import type { DialogRequest } from './join-dialog';

type Step = 'welcome' | 'plan' | 'host' | 'create' | 'join';

interface Props {
  status: Status;
  pendingCode: string;
  onStatus: (s: Status) => void;
  openDialog: (r: DialogRequest) => void;
  onJoining: (on: boolean) => void;
  refresh: () => Promise<unknown>;
}

export function Onboarding(props: Props) {
  const [step, setStep] = useState<Step>(props.pendingCode ? 'join' : 'welcome');
  const back: Record<Step, Step> = { welcome: 'welcome', plan: 'welcome', host: 'plan', create: 'host', join: 'welcome' };
  const card = useRef<HTMLDivElement>(null);
  // The button that moved here is gone: focus the step's field, else its title, so keyboards and readers follow.
  // Before the step is painted, so that nothing typed as it appears is lost.
  const first = useRef(true);
  useLayoutEffect(() => {
    const target = card.current?.querySelector<HTMLElement>('[data-autofocus]') ?? (first.current ? null : card.current?.querySelector('h1'));
    first.current = false;
    target?.focus();
  }, [step]);
  return (
    <main class="onboarding">
      <Bubbles />
      <div class="onboarding-card" key={step} ref={card}>
        {step !== 'welcome' && (
          <button type="button" class="link back" onClick={() => setStep(back[step])}>← Back</button>
        )}
        {step === 'welcome' && <Welcome {...props} go={setStep} />}
        {step === 'plan' && <Plan go={setStep} />}
        {step === 'host' && <HostWarning go={setStep} />}
        {step === 'create' && <Create onStatus={props.onStatus} />}
        {step === 'join' && <Join code={props.pendingCode} {...props} />}
      </div>
    </main>
  );
}

function Welcome({ status, openDialog, go }: Props & { go: (s: Step) => void }) {
  const parked = status.parked ?? [];
  return (
    <div class="welcome">
      <Mascot size={120} className="bob" />
      <h1 tabIndex={-1}>Framewick</h1>
      <p class="tagline">Your team's footage, everywhere. No download.</p>
      {status.error && <p class="error" role="alert">Couldn't join that team: {errorText(status.error)}</p>}
      <p>
        Share a folder and your teammates can drop it straight into their editing software. Only the bits they scrub
        travel, peer to peer, from your computer to theirs.
      </p>
      <button type="button" class="primary big" onClick={() => go('plan')}>
        Start a new team <span aria-hidden="true">→</span>
      </button>
      <button type="button" class="link" onClick={() => go('join')}>Got an invite? Join a team</button>
      {parked.length > 0 && (
        <section class="switch-back" aria-labelledby="switch-back-title">
          <h2 id="switch-back-title">Or switch back to</h2>
          <ul>
            {parked.map((p) => (
              <li key={p.id}>
                <div>
                  <div class="name">{p.team}</div>
                  <div class="muted">{parkedDescription(p)}</div>
                </div>
                <button type="button" onClick={() => openDialog({ parked: p.id })} aria-label={`Switch to ${p.team}`}>Switch</button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

function Plan({ go }: { go: (s: Step) => void }) {
  return (
    <div>
      <h1 tabIndex={-1}>Pick a plan</h1>
      <p>
        Every team has a small server that knows who's in it and what's shared. Let us run it, or run it yourself on
        this computer for free.
      </p>
      <div class="plans">
        <section class="plan disabled" aria-disabled="true" aria-labelledby="plan-hosted">
          <span class="ribbon">Coming soon</span>
          <h2 id="plan-hosted">Hosted</h2>
          <p><b>Monthly</b> · we run it</p>
          <p class="muted">The server runs in the cloud</p>
          <ul class="points">
            <li>Team stays online around the clock</li>
            <li>Nothing to keep awake</li>
          </ul>
          <button type="button" disabled>Notify me</button>
        </section>
        <section class="plan" aria-labelledby="plan-self">
          <h2 id="plan-self">Self-hosted</h2>
          <p><b>Free</b> · open source</p>
          <p class="muted">The server runs on this computer</p>
          <ul class="points">
            <li>Peer-to-peer streaming</li>
            <li>Unlimited teammates and footage</li>
            <li class="con">Team is offline while this computer sleeps</li>
          </ul>
          <button type="button" class="primary" onClick={() => go('host')}>Host on this computer</button>
        </section>
      </div>
      <p class="muted small">You can move your team from the self-hosted server to the hosted one later, without anyone re-joining.</p>
    </div>
  );
}

function HostWarning({ go }: { go: (s: Step) => void }) {
  const [ack, setAck] = useState(false);
  return (
    <div>
      <h1 tabIndex={-1}>Host your team on this computer</h1>
      <p>Great for getting started with a few people. Here's the one trade-off.</p>
      <div class="pictures">
        <figure>
          <svg viewBox="0 0 80 50" width="120" height="75" aria-hidden="true">
            <rect x="8" y="6" width="64" height="36" rx="4" fill="#2c2c31" />
            <rect x="12" y="10" width="56" height="28" rx="2" fill="#3ecf8e" opacity="0.8" />
            <rect x="2" y="42" width="76" height="4" rx="2" fill="#9a9aa2" />
          </svg>
          <figcaption>Computer awake: your team is online</figcaption>
        </figure>
        <figure>
          <svg viewBox="0 0 80 50" width="120" height="75" aria-hidden="true">
            <rect x="8" y="6" width="64" height="36" rx="4" fill="#2c2c31" />
            <rect x="12" y="10" width="56" height="28" rx="2" fill="#151217" />
            <text x="40" y="29" font-size="10" text-anchor="middle" fill="#9a9aa2">z z z</text>
            <rect x="2" y="42" width="76" height="4" rx="2" fill="#9a9aa2" />
          </svg>
          <figcaption>Asleep or off: everyone is offline</figcaption>
        </figure>
      </div>
      <ul class="facts">
        <li>
          When this computer sleeps, shuts down or loses Wi-Fi, <b>nobody</b> on your team can join, browse or open
          shared footage, including footage shared from other computers.
        </li>
        <li>Footage never leaves the computer it's on. Each person's files are reachable only while their own computer is on, too.</li>
      </ul>
      <label class="check">
        <input type="checkbox" checked={ack} onChange={(e) => setAck(e.currentTarget.checked)} />
        <span>I understand. This server goes offline for <b>my entire team</b> when this computer sleeps or shuts down.</span>
      </label>
      <button type="button" class="primary big" disabled={!ack} onClick={() => go('create')}>
        Continue on this computer <span aria-hidden="true">→</span>
      </button>
    </div>
  );
}

function Create({ onStatus }: { onStatus: (s: Status) => void }) {
  const [team, setTeam] = useState('');
  const [name, setName] = useState('');
  const [keepAwake, setKeepAwake] = useState(true);
  const { busy, error, run } = useAction();
  const ready = team.trim() !== '' && name.trim() !== '' && !busy;
  const submit = () => ready && run(async () => onStatus(await call<Status>('CreateTeam', team.trim(), name.trim(), keepAwake)));
  return (
    <form onSubmit={(e) => (e.preventDefault(), submit())}>
      <h1 tabIndex={-1}>Name your team</h1>
      <label class="field">
        <span>Team name</span>
        <input type="text" placeholder="Acme Post" value={team} data-autofocus onInput={(e) => setTeam(e.currentTarget.value)} />
      </label>
      <label class="field">
        <span>Your name</span>
        <input type="text" placeholder="Jamie" value={name} aria-describedby="your-name-hint" onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <p class="muted small" id="your-name-hint">What your team sees you called. You'll be the owner.</p>
      <label class="check">
        <input type="checkbox" checked={keepAwake} onChange={(e) => setKeepAwake(e.currentTarget.checked)} aria-describedby="keep-awake-note" />
        <span>Keep this computer awake while Framewick is running</span>
      </label>
      <p class="muted small" id="keep-awake-note">
        Stops idle sleep so your team stays online. The screen can still turn off. Closing a laptop's lid still sleeps it.
      </p>
      <button type="submit" class="primary big" disabled={!ready}>
        {busy ? "Hatching your team's server…" : 'Create team'}
      </button>
      {error && <p class="error" role="alert">{error}</p>}
    </form>
  );
}

function Join({ code, onStatus, onJoining, refresh }: Props & { code: string }) {
  const [text, setText] = useState(code);
  const [offline, setOffline] = useState(false);
  const { busy, error, run } = useAction((e) => (setOffline(errorCode(e) === 'host-offline'), reachErrorText(e, 'your')));
  const submit = () =>
    run(async () => {
      setOffline(false);
      onJoining(true);
      try {
        onStatus(await call<Status>('JoinTeam', text.trim()));
      } catch (e) {
        // The daemon is back without a team: read that before the form shows again.
        await refresh();
        throw e;
      } finally {
        onJoining(false);
      }
    });
  return (
    <div class="join">
      <Mascot size={72} />
      <h1 tabIndex={-1}>Join your team</h1>
      <p>Paste the invite code or link you were sent. Each one works once.</p>
      <label class="sr-only" for="invite">Invite code or link</label>
      <textarea id="invite" rows={4} placeholder="fwc_v2_…" value={text} data-autofocus
        aria-describedby="invite-hint" onInput={(e) => setText(e.currentTarget.value)} />
      <p class="muted small" id="invite-hint">
        Framewick checks the team's identity against the code before joining, so a lookalike server can't trick this computer.
      </p>
      <button type="button" class="primary big" disabled={busy || text.trim() === ''} onClick={submit}>
        {busy ? 'Joining…' : 'Join team'}
      </button>
      {error && <p class="error" role="alert">{error}</p>}
      {error && offline && (
        <p class="muted small">If the code was typed or edited by hand, check it too: a code with a typo can't find its team either.</p>
      )}
    </div>
  );
}
