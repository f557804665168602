// Records of the app service, with the local API's JSON keys.

export interface Member {
  slug: string;
  display: string;
  // Told by the host only: invited, and no computer of theirs has joined yet.
  pending?: boolean;
}

export interface Parked {
  id: string;
  team: string;
  role: string;
  me: Member;
  fingerprint: string;
  parkedAt: string;
}

export interface Status {
  role: string;
  team: string;
  me: Member;
  fingerprint: string;
  serverUrl: string;
  tailnetIp: string;
  phase: string;
  error?: string;
  relayUp: boolean;
  hostOnline: boolean;
  hostPath: string;
  keepAwake: boolean;
  bytesFetched: number;
  bytesServed: number;
  cacheBytes: number;
  queued: number;
  inFlight: number;
  catalogAt: string;
  parked: Parked[] | null;
  // Set once the team is over for this member: the host removed it, or deleted the team.
  ended?: 'removed' | 'deleted';
}

export interface Share {
  id: string;
  name: string;
  owner: string;
  root: string;
  grants: string[] | null;
  created: string;
  // The folder is no longer where it was shared from.
  missing?: boolean;
}

export interface Item {
  id: string;
  parent: string;
  name: string;
  dir: boolean;
  size: number;
  mtime: number;
  version: string;
  owner?: string;
  online: boolean;
  pinned?: boolean;
  cached: number;
  local?: boolean;
  share?: string;
}

export interface Transfer {
  id: string;
  name: string;
  owner: string;
  size: number;
  cached: number;
  pinned: boolean;
  online: boolean;
}

export interface InviteCheck {
  team: string;
  display: string;
  expires: number;
  current: boolean;
  parked?: string;
}

export interface InviteResult {
  code: string;
  link: string;
  expires: number;
  member: string;
  emailedTo?: string;
  emailError?: string;
}

export interface FinderState {
  registered: boolean;
  enabled: boolean;
  path: string;
  problem?: string;
  dev?: boolean;
}

// What the browser mode's PickFolder answers: one folder of the daemon's computer and the folders in it.
export interface FolderListing {
  path: string;
  parent: string;
  folders: { name: string; path: string }[] | null;
}

export type Page = 'files' | 'shares' | 'team' | 'transfers';
