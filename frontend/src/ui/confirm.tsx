import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { errorText } from '../rules';
import { Modal } from './modal';

export interface ConfirmRequest {
  title: string;
  text: ComponentChildren;
  confirm: string;
  working?: string;
  action: () => Promise<unknown>;
}

export function ConfirmDialog({ request, onClose }: { request: ConfirmRequest; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async () => {
    setBusy(true);
    setError('');
    try {
      await request.action();
      onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };
  return (
    <Modal labelId="confirm-title" step="confirm" onDismiss={busy ? undefined : onClose}>
      <h2 id="confirm-title">{request.title}</h2>
      <p>{request.text}</p>
      {error && <p class="error" role="alert">{error}</p>}
      <div class="actions">
        <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
        <button type="button" class="danger" disabled={busy} onClick={run}>
          {busy ? request.working ?? 'Working…' : request.confirm}
        </button>
      </div>
    </Modal>
  );
}
