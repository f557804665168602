// Our own artwork: Wick, a little candle of film with a flame for a tuft, and the onboarding's bubbles.

export function Mascot({ size = 96, className = '' }: { size?: number; className?: string }) {
  return (
    <svg class={`mascot ${className}`} width={size} height={size} viewBox="0 0 100 100" aria-hidden="true">
      <path d="M50 6c7 9 12 15 12 22a12 12 0 0 1-24 0c0-7 5-13 12-22z" fill="#f5a524" />
      <path d="M50 16c4 5 6 9 6 13a6 6 0 0 1-12 0c0-4 2-8 6-13z" fill="#ffe08a" />
      <rect x="24" y="38" width="52" height="52" rx="16" fill="#ff5c8a" />
      <rect x="24" y="80" width="52" height="10" rx="5" fill="#e0406f" />
      {[46, 58, 70].map((y) => (
        <g key={y} fill="#151217" opacity="0.35">
          <rect x="28" y={y} width="5" height="6" rx="1.5" />
          <rect x="67" y={y} width="5" height="6" rx="1.5" />
        </g>
      ))}
      <ellipse cx="42" cy="58" rx="5" ry="6" fill="#fff" />
      <ellipse cx="58" cy="58" rx="5" ry="6" fill="#fff" />
      <circle cx="43" cy="59" r="2.6" fill="#151217" />
      <circle cx="59" cy="59" r="2.6" fill="#151217" />
      <path d="M43 70q7 6 14 0" stroke="#151217" stroke-width="2.5" fill="none" stroke-linecap="round" />
      <circle cx="36" cy="67" r="3" fill="#ff9bb6" />
      <circle cx="64" cy="67" r="3" fill="#ff9bb6" />
    </svg>
  );
}

const bubbles = [
  [8, 18, 60], [22, 72, 28], [35, 12, 18], [48, 84, 44], [62, 30, 22],
  [74, 66, 70], [86, 14, 34], [92, 52, 16], [14, 46, 24],
];

export function Bubbles() {
  return (
    <div class="bubbles" aria-hidden="true">
      {bubbles.map(([left, top, size], i) => (
        <span key={i} class="bubble" style={{ left: `${left}%`, top: `${top}%`, width: size, height: size, animationDelay: `${-i * 1.7}s` }} />
      ))}
    </div>
  );
}

export function FolderIcon() {
  return (
    <svg class="icon" width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h5l2 2h8A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" fill="#ff9bb6" />
    </svg>
  );
}

export function FileIcon() {
  return (
    <svg class="icon" width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M6 3h8l4 4v13a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z" fill="#9a9aa2" />
      <path d="M14 3v4h4" fill="#c8c8ce" />
      <path d="M10 11l5 3-5 3z" fill="#1c1c1f" />
    </svg>
  );
}
