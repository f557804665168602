import { progressPercent, progressTitle } from '../rules';

export function Progress({ cached, size }: { cached: number; size: number }) {
  const pct = progressPercent(cached, size);
  const title = progressTitle(cached, size);
  return (
    <div class="progress" title={title} role="progressbar" aria-label={title}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(pct)}>
      <div class="fill" style={{ width: `${pct}%` }} />
    </div>
  );
}
