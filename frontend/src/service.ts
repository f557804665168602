// The page's one way to the app service: the desktop shell's message handler, the browser mode's HTTP binding, or,
// with neither, the simulated service that lets the page be previewed in any browser.
import { messageOf } from './rules';
import { simulatedCall } from './sim';

export type EventName = 'fwk:status' | 'fwk:url' | 'fwk:switch-to' | 'fwk:join-other';
type Listener = (name: EventName, data: unknown) => void;

interface NativeHandler {
  postMessage(msg: { method: string; args: unknown[] }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { fwk?: NativeHandler } };
    __fwkEvent?: (name: string, data: unknown) => void;
  }
}

type Transport = (method: string, args: unknown[]) => Promise<unknown>;

const listeners = new Set<Listener>();

function emit(name: string, data: unknown) {
  for (const l of listeners) l(name as EventName, data);
}

// Defined as soon as the script runs, so the shell can deliver events from the first moment.
window.__fwkEvent = emit;

async function browserCall(method: string, args: unknown[]): Promise<unknown> {
  const res = await fetch(`/api/call/${encodeURIComponent(method)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await res.json().catch(() => null);
  if (!res.ok) throw new Error(body && typeof body.error === 'string' ? body.error : `${method} failed (${res.status})`);
  return body;
}

const eventNames: EventName[] = ['fwk:status', 'fwk:url', 'fwk:switch-to', 'fwk:join-other'];

function listenBrowserEvents() {
  const source = new EventSource('/api/events');
  for (const name of eventNames) {
    source.addEventListener(name, (e) => {
      try {
        emit(name, JSON.parse((e as MessageEvent).data));
      } catch {
        // A payload that is not JSON is not an event of ours.
      }
    });
  }
}

async function detect(): Promise<Transport> {
  const native = window.webkit?.messageHandlers?.fwk;
  if (native) return (method, args) => native.postMessage({ method, args });
  try {
    const res = await fetch('/api/mode');
    const body = res.ok ? await res.json() : null;
    if (body && body.mode === 'browser') {
      listenBrowserEvents();
      return browserCall;
    }
  } catch {
    // No server behind the page (a file: URL, a plain static preview).
  }
  return simulatedCall;
}

let transport: Promise<Transport> | null = null;

export async function call<T>(method: string, ...args: unknown[]): Promise<T> {
  transport ??= detect();
  const send = await transport;
  try {
    return (await send(method, args)) as T;
  } catch (e) {
    throw new Error(messageOf(e));
  }
}

export function onEvent(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
