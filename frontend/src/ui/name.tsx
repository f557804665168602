// A name that may not fit: shortened in the middle, so that the end of a clip name (take, version, extension),
// which tells clips apart, stays in view; the whole name shows on hover and is what readers hear.
const keptEnd = 16;

export function Name({ text, class: className = '' }: { text: string; class?: string }) {
  if (text.length <= keptEnd + 4) {
    return <span class={`fit ${className}`} title={text}>{text}</span>;
  }
  return (
    <span class={`fit split ${className}`} title={text}>
      <span class="head">{text.slice(0, -keptEnd)}</span>
      <span class="tail">{text.slice(-keptEnd)}</span>
    </span>
  );
}
