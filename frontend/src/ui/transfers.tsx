import { useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { formatBytes } from '../rules';
import type { Member, Transfer } from '../types';
import { Name } from './name';
import { Progress } from './progress';

export function TransfersPage() {
  const [list, setList] = useState<Transfer[] | null>(null);
  const [members, setMembers] = useState<Member[]>([]);
  usePoll(async () => setList((await call<Transfer[]>('Transfers')) ?? []), 1500);
  // Owners by the name the team knows them by; the list changes seldom.
  usePoll(async () => setMembers((await call<Member[] | null>('Members')) ?? []), 15000);
  const ownerName = (slug: string) => members.find((m) => m.slug === slug)?.display || slug;
  return (
    <section aria-labelledby="page-title">
      <h1 id="page-title">Transfers</h1>
      <p class="muted">
        Only the parts of a file you play or scrub are fetched. "Keep downloaded" fetches the rest in the background.
      </p>
      {list && list.length === 0 && <p class="empty">Nothing fetched yet.</p>}
      <ul class="rows">
        {(list ?? []).map((t) => (
          <li key={t.id} class={`row transfer${t.online ? '' : ' dim'}`}>
            <div class="name">
              <Name text={t.name} />
              <span class="muted small sub">from <Name text={ownerName(t.owner)} /></span>
            </div>
            <Progress cached={t.cached} size={t.size} />
            <span class="amount">{formatBytes(t.cached)} of {formatBytes(t.size)}</span>
            <span class="state">{t.pinned ? 'Kept downloaded' : ''}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
