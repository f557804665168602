// The page's one way to the app service: the desktop shell's message handler, the browser mode's HTTP binding, or,
// with neither, the simulated service that lets the page be previewed in any browser.
import { ServiceError, serviceError } from './rules';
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

// Whether the page reaches Framewick at all: in the browser mode fwkd may be stopped, or started again with a new
// secret that this tab doesn't hold.
export type Connection = { state: 'ok' } | { state: 'stopped' } | { state: 'forbidden'; text: string };
let connection: Connection = { state: 'ok' };
const connectionListeners = new Set<(c: Connection) => void>();

function setConnection(c: Connection) {
  if (c.state === connection.state && (c.state !== 'forbidden' || connection.state !== 'forbidden' || c.text === connection.text)) return;
  connection = c;
  for (const l of connectionListeners) l(c);
}

export function onConnection(l: (c: Connection) => void): () => void {
  connectionListeners.add(l);
  l(connection);
  return () => connectionListeners.delete(l);
}

const notRunning = "Framewick isn't running";

async function browserCall(method: string, args: unknown[]): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch(`/api/call/${encodeURIComponent(method)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  } catch {
    setConnection({ state: 'stopped' });
    throw new ServiceError(notRunning, 'not-running');
  }
  const body = await res.json().catch(() => null);
  const text = body && typeof body.error === 'string' ? body.error : `${method} failed (${res.status})`;
  const code = body && typeof body.code === 'string' ? body.code : '';
  if (res.status === 403) {
    setConnection({ state: 'forbidden', text });
    throw new ServiceError(text, code);
  }
  setConnection({ state: 'ok' });
  if (!res.ok) throw new ServiceError(text, code);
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
  // A file: URL has no server behind it; a plain static preview answers /api/mode with 404.
  if (location.protocol === 'file:') return simulatedCall;
  let res: Response;
  try {
    res = await fetch('/api/mode');
  } catch {
    // The server that served this page is gone: fwkd stopped. Calls keep trying until it is back.
    listenBrowserEvents();
    return browserCall;
  }
  const body = res.ok ? await res.json().catch(() => null) : null;
  if ((body && body.mode === 'browser') || res.status === 403) {
    listenBrowserEvents();
    return browserCall;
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
    throw serviceError(e);
  }
}

export function onEvent(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
