// The page's pure rules: wording, ordering and parsing that the screens share.
import type { Page, Parked, Status } from './types';

export function formatBytes(n: number): string {
  if (n >= 1e12) return `${(n / 1e12).toFixed(1)} TB`;
  if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(0)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(0)} KB`;
  return `${n} B`;
}

export function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Errors arrive wrapped in context ("join tailnet: cause"); the person only needs the cause.
export function errorText(e: unknown): string {
  const msg = messageOf(e);
  const colon = msg.indexOf(':');
  if (colon < 0) return msg;
  const rest = msg.slice(colon + 1).replace(/^\s+/, '');
  return rest === '' ? msg : rest;
}

// An error of the app service, with the local API's machine code when it came from the daemon.
export class ServiceError extends Error {
  constructor(message: string, readonly code: string) {
    super(message);
  }
}

export function errorCode(e: unknown): string {
  return e instanceof ServiceError ? e.code : '';
}

// Causes are told apart by their machine code, never by their text.
export function reachErrorText(e: unknown, whose: 'your' | 'that'): string {
  if (errorCode(e) === 'host-offline') return `Couldn't reach ${whose} team's host computer. Ask them to wake it up, then try again.`;
  return errorText(e);
}

// A failure as the desktop shell hands it over: the text of {"code", "error"}; anything else is plain text.
export function serviceError(e: unknown): ServiceError {
  if (e instanceof ServiceError) return e;
  const msg = messageOf(e);
  try {
    const parsed = JSON.parse(msg);
    if (parsed && typeof parsed.error === 'string') return new ServiceError(parsed.error, typeof parsed.code === 'string' ? parsed.code : '');
  } catch {
    // Plain text.
  }
  return new ServiceError(msg, '');
}

export type Link = { code: string } | { sharePath: string };

const appSchemes = new Set(['fwk:', 'framewick:']);

export function parseLink(text: string): Link | null {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  const scheme = url.protocol.toLowerCase();
  try {
    if (scheme === 'https:') {
      const path = url.pathname.endsWith('/') ? url.pathname.slice(0, -1) : url.pathname;
      const fragment = url.hash.slice(1);
      if (path !== '/join' || fragment === '') return null;
      const code = decodeURIComponent(fragment);
      return code === '' ? null : { code };
    }
    if (!appSchemes.has(scheme)) return null;
    const host = url.hostname.toLowerCase();
    const q = url.searchParams;
    if (host === 'join') {
      const code = q.get('key') || q.get('code');
      return code ? { code } : null;
    }
    if (host === 'share') {
      const sharePath = q.get('path');
      return sharePath ? { sharePath } : null;
    }
  } catch {
    // A malformed percent escape: ignored like any unparsable link.
  }
  return null;
}

export type Tone = 'busy' | 'bad' | 'good' | 'off';

export interface Pill {
  text: string;
  tone: Tone;
  title: string;
}

export function statusPill(s: Status): Pill {
  const title = s.error ?? '';
  const pill = (text: string, tone: Tone): Pill => ({ text, tone, title });
  if (s.ended === 'removed') return pill('Removed from the team', 'off');
  if (s.ended === 'deleted') return pill('Team deleted', 'off');
  if (s.phase === 'starting') return pill('Connecting…', 'busy');
  if (s.phase === 'host-offline') return pill('Host offline', 'bad');
  if (s.phase === 'error') return pill('Problem', 'bad');
  if (s.role === 'host' && !s.relayUp) return pill('Hosting · reaching relay…', 'busy');
  if (s.role === 'host') return pill('Hosting on this computer', 'good');
  if (s.hostPath === 'relay') return pill('Connected · relayed (slow)', 'busy');
  return pill('Connected', 'good');
}

// What this computer has in the team: folders of its own shared, footage shared with it.
export interface Content {
  own: boolean;
  shared: boolean;
}

// A host starts on its own shares. A member starts on what's shared with it, where the team's footage shows up, even
// before anything is there; only a member that shares folders and has nothing shared with it starts on its own.
export function pageOrder(role: string, content: Content): Page[] {
  if (role === 'host' || (content.own && !content.shared)) return ['shares', 'files', 'team', 'transfers'];
  return ['files', 'shares', 'team', 'transfers'];
}

export const pageLabels: Record<Page, string> = {
  files: 'Shared with me',
  shares: 'My shares',
  team: 'Team',
  transfers: 'Transfers',
};

export function inviteMessage(name: string, inviter: string, team: string, link: string, expires: string): string {
  return [
    `Hi ${name}, ${inviter || 'Your teammate'} invited you to join the "${team}" team on Framewick.`,
    '',
    'Open this link on your computer to join. It opens Framewick, or helps you install it first:',
    link,
    '',
    `This invite works once and expires ${expires}. Please don't forward it: anyone with the link can join as you.`,
  ].join('\n');
}

export const emailPattern = /^[^\s@,;<>]+@[^\s@,;<>]+\.[^\s@,;<>]+$/;

export function parkedDescription(p: Parked): string {
  return p.role === 'host' ? 'Hosted on this computer' : `Member as ${p.me?.display ?? ''}`;
}

export function progressPercent(cached: number, size: number): number {
  if (size <= 0) return 0;
  return Math.min(100, (cached / size) * 100);
}

export function progressTitle(cached: number, size: number): string {
  return `${formatBytes(cached)} of ${formatBytes(size)} on this computer`;
}

export function formatDateTime(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function formatDate(rfc3339: string): string {
  return new Date(rfc3339).toLocaleDateString();
}

// Events carry their value as it is or wrapped in a one-element list.
export function eventValue<T>(data: unknown): T {
  return (Array.isArray(data) && data.length === 1 ? data[0] : data) as T;
}

// The browser mode cannot open a file manager on the computer running Framewick; it answers the folder's path.
export function revealedPath(answer: unknown): string {
  return typeof answer === 'string' && answer !== '' ? `On the computer running Framewick: ${answer}` : '';
}
