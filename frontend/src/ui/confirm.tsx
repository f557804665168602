import type { ComponentChildren } from 'preact';
import { useAction } from './action';
import { Modal } from './modal';

export interface ConfirmRequest {
  title: string;
  text: ComponentChildren;
  confirm: string;
  working?: string;
  action: () => Promise<unknown>;
}

export function ConfirmDialog({ request, onClose }: { request: ConfirmRequest; onClose: () => void }) {
  const { busy, error, run: start } = useAction();
  const run = () => start(async () => (await request.action(), onClose()));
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
