import qrcode from 'qrcode-generator';
import { useMemo } from 'preact/hooks';

// Links may carry any text; the library's default keeps only the low byte of each character.
qrcode.stringToBytes = (s: string) => Array.from(new TextEncoder().encode(s));

// The link as a QR code with a one-module margin, drawn as one SVG path of dark modules.
export function QRCode({ text, width = 180, label }: { text: string; width?: number; label: string }) {
  const { size, path } = useMemo(() => {
    const qr = qrcode(0, 'M');
    qr.addData(text, 'Byte');
    qr.make();
    const n = qr.getModuleCount();
    let d = '';
    for (let r = 0; r < n; r++)
      for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + 1} ${r + 1}h1v1h-1z`;
    return { size: n + 2, path: d };
  }, [text]);
  return (
    <svg class="qr" width={width} height={width} viewBox={`0 0 ${size} ${size}`} role="img" aria-label={label} shape-rendering="crispEdges">
      <rect width={size} height={size} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
