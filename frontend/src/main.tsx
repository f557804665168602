import { render } from 'preact';

render(<main>Framewick</main>, document.getElementById('app')!);
