import { useState } from 'preact/hooks';
import { errorText } from '../rules';

// One action of a control: busy while it runs, and its failure worded for the person next to that control.
export function useAction(wording: (e: unknown) => string = errorText) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(wording(e));
    }
    setBusy(false);
  };
  return { busy, error, run, setError };
}
