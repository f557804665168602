import { useEffect, useRef } from 'preact/hooks';

// Runs `fn` at once and then `ms` after each run ends: one request per interval, never overlapping, and none while
// the page is hidden (it runs again as soon as the page shows). Changing `key` restarts it at once.
export function usePoll(fn: () => Promise<unknown>, ms: number, key: unknown = null, active = true) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (!active) return;
    let timer = 0;
    let running = false;
    let stopped = false;
    const tick = async () => {
      timer = 0;
      if (stopped || running || document.hidden) return;
      running = true;
      try {
        await latest.current();
      } catch {
        // Failed polls keep the last good data.
      }
      running = false;
      if (!stopped && !document.hidden) timer = window.setTimeout(tick, ms);
    };
    const onVisibility = () => {
      if (!document.hidden && !timer && !running) tick();
    };
    document.addEventListener('visibilitychange', onVisibility);
    tick();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [ms, key, active]);
}
