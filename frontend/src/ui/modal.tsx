import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';

const focusable = 'button:not([disabled]), textarea:not([disabled]), input:not([disabled]), a[href], [tabindex="0"]';

// A modal panel: focus moves into it (to the element marked data-autofocus, else the first control) whenever
// `step` changes, Tab stays inside, and Escape or a click outside dismisses it when `onDismiss` is given.
// Focus and the Escape key are set up before the panel is painted, and Escape is heard wherever focus is:
// a dialog opened from the tray finds focus outside the window's controls.
export function Modal(props: { labelId: string; step: string; onDismiss?: () => void; children: ComponentChildren }) {
  const panel = useRef<HTMLDivElement>(null);
  const opener = useRef<Element | null>(document.activeElement);
  const dismiss = useRef(props.onDismiss);
  dismiss.current = props.onDismiss;

  useLayoutEffect(() => {
    const el = panel.current;
    const target = el?.querySelector<HTMLElement>('[data-autofocus]:not([disabled])') ?? el?.querySelector<HTMLElement>(focusable);
    target?.focus();
  }, [props.step]);

  useEffect(() => () => (opener.current as HTMLElement | null)?.focus?.(), []);

  useLayoutEffect(() => {
    const onEscape = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !dismiss.current) return;
      e.stopPropagation();
      dismiss.current();
    };
    document.addEventListener('keydown', onEscape);
    return () => document.removeEventListener('keydown', onEscape);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Tab' && panel.current) {
      const items = [...panel.current.querySelectorAll<HTMLElement>(focusable)];
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  };

  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && dismiss.current?.()} onKeyDown={onKeyDown}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby={props.labelId} ref={panel}>
        {props.children}
      </div>
    </div>
  );
}
