import { useState } from 'preact/hooks';
import { usePoll } from '../poll';
import { call } from '../service';
import { formatBytes } from '../rules';
import type { Transfer } from '../types';
import { Progress } from './progress';

export function TransfersPage() {
  const [list, setList] = useState<Transfer[] | null>(null);
  usePoll(async () => setList((await call<Transfer[]>('Transfers')) ?? []), 1500);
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
              <div>{t.name}</div>
              <div class="muted small">from {t.owner}</div>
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
