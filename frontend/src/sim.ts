// The simulated app service: sample data in memory, answers after 150 ms, so the page can be previewed in any
// browser. Its invite codes: the fingerprint of `parkedSample` names the team set aside here, one of only
// zeros a host that is offline; any other well-formed code is an invite to "Harbor Films".
import type { InviteCheck, Item, Member, Parked, Share, Status, Transfer } from './types';
import { ServiceError } from './rules';

const me: Member = { slug: '', display: '' };
const parkedSample: Parked = {
  id: 'northside-edit',
  team: 'Northside Edit',
  role: 'member',
  me: { slug: 'dana', display: 'Dana' },
  fingerprint: '9d1e44c0b7a25f3e8c6d0a1b2e3f4a5b',
  parkedAt: '2026-11-02T09:30:00Z',
};

const status: Status = {
  role: '',
  team: '',
  me,
  fingerprint: '',
  serverUrl: '',
  tailnetIp: '',
  phase: 'setup',
  relayUp: false,
  hostOnline: false,
  hostPath: '',
  keepAwake: false,
  bytesFetched: 0,
  bytesServed: 0,
  cacheBytes: 0,
  queued: 0,
  inFlight: 0,
  catalogAt: '0001-01-01T00:00:00Z',
  parked: [parkedSample],
};

let members: Member[] = [];
let shares: Share[] = [];

const teammates: Member[] = [
  { slug: 'maya', display: 'Maya' },
  { slug: 'leo', display: 'Leo' },
];

function file(parent: string, n: number, name: string, size: number, online: boolean, owner: string): Item {
  const id = `f:${parent.slice(2)}:${n.toString(16).padStart(24, '0')}`;
  return { id, parent, name, dir: false, size, mtime: 1765790000, version: '00000000000000a1', owner, online, cached: 0 };
}

function dir(id: string, parent: string, name: string, online: boolean, owner: string): Item {
  return { id, parent, name, dir: true, size: 0, mtime: 1765790000, version: '', owner, online, cached: 0 };
}

const children = new Map<string, Item[]>([
  ['d:shared', [
    dir('d:6d617961000000000000', 'd:shared', 'Maya', true, 'maya'),
    dir('d:6c656f00000000000000', 'd:shared', 'Leo', false, 'leo'),
  ]],
  ['d:6d617961000000000000', [
    dir('s:day3', 'd:6d617961000000000000', 'Day 3 Selects', true, 'maya'),
    dir('s:reel2', 'd:6d617961000000000000', 'Reel 2 Scans', true, 'maya'),
  ]],
  ['d:6c656f00000000000000', [dir('s:drone', 'd:6c656f00000000000000', 'Drone Plates', false, 'leo')]],
  ['s:day3', [
    file('s:day3', 1, 'A001_C003_interview.mov', 4_812_400_000, true, 'maya'),
    file('s:day3', 2, 'A001_C007_broll.mp4', 1_503_220_000, true, 'maya'),
    file('s:day3', 3, 'room tone.wav', 48_300_000, true, 'maya'),
    file('s:day3', 4, 'notes.txt', 2_400, true, 'maya'),
  ]],
  ['s:drone', [file('s:drone', 5, 'DJI_0042.mp4', 812_000_000, false, 'leo')]],
  // An image sequence as a scan arrives: one file per frame, a whole reel in one folder.
  ['s:reel2', Array.from({ length: 10_000 }, (_, i) =>
    file('s:reel2', 86_400 + i, `R2_scan.${String(86_400 + i).padStart(7, '0')}.exr`, 12_746_752, true, 'maya'))],
]);

// Pinned files fill up at a steady pace, so Transfers shows progress.
const fillRate = 80_000_000;
const pinnedAt = new Map<string, { at: number; from: number }>();

function allFiles(): Item[] {
  return [...children.values()].flat().filter((i) => !i.dir);
}

function advance() {
  const now = Date.now();
  for (const item of allFiles()) {
    const pin = pinnedAt.get(item.id);
    if (!pin || !item.online) continue;
    item.cached = Math.min(item.size, pin.from + ((now - pin.at) / 1000) * fillRate);
    item.cached = Math.floor(item.cached);
  }
  status.bytesFetched = allFiles().reduce((sum, i) => sum + i.cached, 0);
  const inFlight = allFiles().filter((i) => i.pinned && i.online && i.cached < i.size).length;
  status.inFlight = Math.min(inFlight * 4, 8);
  status.queued = inFlight * 12;
}

function withTeam(role: 'host' | 'member', team: string, display: string, keepAwake: boolean) {
  const slug = display.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'member';
  Object.assign(status, {
    role,
    team,
    me: { slug, display },
    fingerprint: role === 'host' ? 'c41f8e2a9b7d3e6f1a0c5d8e2b4f7a19' : '3f9c2a71d84e5b60c1a7e29f4d8b3c55',
    serverUrl: role === 'host' ? 'https://c41f8e2a9b7d3e6f.relay.example.net' : 'https://3f9c2a71d84e5b60.relay.example.net',
    tailnetIp: role === 'host' ? '100.64.0.1' : '100.64.0.3',
    phase: 'running',
    relayUp: role === 'host',
    hostOnline: true,
    hostPath: role === 'host' ? '' : 'direct',
    keepAwake,
    catalogAt: new Date().toISOString(),
  });
  delete status.error;
  members = [{ slug, display }, ...teammates];
}

const codePattern = /(fwc_v2_[0-9a-f]{32})_[A-Za-z0-9_-]+/i;

function checkCode(code: string): InviteCheck {
  const m = codePattern.exec(code);
  if (!m) throw new ServiceError("that isn't a Framewick invite code", 'invite-invalid');
  const fingerprint = m[1].slice(7).toLowerCase();
  if (/^0+$/.test(fingerprint)) throw new ServiceError('check invite: the team\'s host computer is offline', 'host-offline');
  if (fingerprint === status.fingerprint) return { team: status.team, display: status.me.display, expires: 0, current: true };
  const parked = status.parked?.find((p) => p.fingerprint === fingerprint);
  if (parked) return { team: parked.team, display: parked.me.display, expires: 0, current: false, parked: parked.id };
  return { team: 'Harbor Films', display: 'Sam', expires: Math.floor(Date.now() / 1000) + 72 * 3600, current: false };
}

function itemByID(id: string): Item {
  const item = [...children.values()].flat().find((i) => i.id === id);
  if (!item) throw new Error('no such item');
  return item;
}

function transfers(): Transfer[] {
  return allFiles()
    .filter((i) => i.cached > 0 || i.pinned)
    .map((i) => ({ id: i.id, name: i.name, owner: i.owner ?? '', size: i.size, cached: i.cached, pinned: !!i.pinned, online: i.online }));
}

function requireTeam() {
  if (!status.role) throw new Error('this computer is not in a team');
}

type Method = (...args: any[]) => unknown;

const methods: Record<string, Method> = {
  Status: () => (advance(), status),
  PendingURL: () => '',
  CreateTeam: (team: string, name: string, keepAwake: boolean) => {
    if (status.role) throw new Error(`this computer is already in a team (${status.team})`);
    withTeam('host', team, name, keepAwake);
    return status;
  },
  JoinTeam: (code: string) => {
    if (status.role) throw new Error(`this computer is already in a team (${status.team})`);
    const check = checkCode(code);
    if (check.parked) throw new Error('join: this computer was already in that team; switch back to it instead');
    withTeam('member', check.team, check.display, false);
    return status;
  },
  CheckInvite: (code: string) => checkCode(code),
  SwitchTeam: (code: string, parked: string) => {
    const target = parked ? status.parked?.find((p) => p.id === parked) : undefined;
    if (parked && !target) throw new Error('switch: no such team set aside on this computer');
    if (!parked) checkCode(code);
    const left: Parked | null = status.role
      ? { id: status.team.toLowerCase().replace(/[^a-z0-9]+/g, '-'), team: status.team, role: status.role, me: status.me, fingerprint: status.fingerprint, parkedAt: new Date().toISOString() }
      : null;
    const rest = (status.parked ?? []).filter((p) => p.id !== parked);
    if (target) withTeam(target.role as 'host' | 'member', target.team, target.me.display, false);
    else withTeam('member', 'Harbor Films', 'Sam', false);
    status.parked = left ? [left, ...rest] : rest;
    return null;
  },
  Invite: (name: string, email: string) => {
    requireTeam();
    if (status.role !== 'host') throw new Error('only the host can invite people');
    const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'member';
    const code = `fwc_v2_${status.fingerprint}_Xq7${slug.replace(/-/g, '')}K2mWv9sLpT4n`;
    const result: Record<string, unknown> = {
      code,
      link: `https://framewick.example/join#${code}`,
      expires: Math.floor(Date.now() / 1000) + 72 * 3600,
      member: slug,
    };
    if (email.includes('fail')) result.emailError = 'send invite email: the mail service refused the address; copy the invite and send it yourself';
    else if (email) result.emailedTo = email;
    return result;
  },
  Members: () => (requireTeam(), members),
  RemoveMember: (slug: string) => {
    members = members.filter((m) => m.slug !== slug);
    return null;
  },
  Shares: () => (requireTeam(), shares),
  PickFolder: () => '/home/you/Footage/Interview B-roll',
  Share: (path: string, grants: string[]) => {
    if (!path) throw new Error('choose a folder');
    const name = path.split('/').filter(Boolean).pop() ?? path;
    const share: Share = { id: `sh${shares.length + 1}`, name, owner: status.me.slug, root: path, grants, created: new Date().toISOString() };
    shares = [...shares, share];
    return share;
  },
  Unshare: (id: string) => {
    shares = shares.filter((s) => s.id !== id);
    return null;
  },
  Browse: (id: string) => {
    requireTeam();
    advance();
    return children.get(id || 'root') ?? (itemByID(id), []);
  },
  Transfers: () => (advance(), transfers()),
  SetPinned: (id: string, pinned: boolean) => {
    const item = itemByID(id);
    item.pinned = pinned || undefined;
    if (pinned) pinnedAt.set(id, { at: Date.now(), from: item.cached });
    else pinnedAt.delete(id);
    return null;
  },
  SetKeepAwake: (on: boolean) => {
    status.keepAwake = on;
    return null;
  },
  Finder: () => ({ registered: true, enabled: true, path: '/home/you/Framewick' }),
  RevealInFinder: () => null,
  RevealLocal: (path: string) => {
    if (!path.startsWith('/')) throw new Error('not a path');
    return null;
  },
  Leave: () => {
    Object.assign(status, { role: '', team: '', me, fingerprint: '', serverUrl: '', tailnetIp: '', phase: 'setup', relayUp: false, hostPath: '' });
    members = [];
    shares = [];
    return null;
  },
};

export function simulatedCall(method: string, args: unknown[]): Promise<unknown> {
  return new Promise((resolve, reject) => {
    setTimeout(() => {
      const fn = methods[method];
      if (!fn) return reject(new Error('unknown method'));
      try {
        // A copy, as a real answer would be: the page must not share objects with the service.
        resolve(structuredClone(fn(...args)));
      } catch (e) {
        reject(e);
      }
    }, 150);
  });
}
