// Drives fwkd's browser mode from Debian's headless Chromium:
//   node chromium.mjs URL SCREENSHOT.png SHARED_FOLDER
// Opens the printed address, checks the page came up on the real service,
// calls every bound method from inside the page, listens to its events, and
// finally leaves the team, after which fwkd starts over and the same page
// keeps working. Prints what failed and exits 1, or exits 0.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [url, shot, folder] = process.argv.slice(2);
const source = process.env.FWK_SOURCE_DIR;
const { chromium } = await import(pathToFileURL(join(source, 'frontend/node_modules/playwright-core/index.mjs')).href);

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await chromium.launch({
  executablePath: process.env.FWK_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 920, height: 640 } });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  const answer = await page.goto(url);
  check(answer.ok(), `the page answered ${answer.status()}`);
  check(!page.url().includes('k='), `the secret stays in the address bar: ${page.url()}`);
  await page.getByRole('heading', { name: 'Framewick' }).waitFor();
  await page.screenshot({ path: shot });

  // The page itself, same origin, with the cookie the address set.
  const results = await page.evaluate(async (folder) => {
    const events = [];
    const source = new EventSource('/api/events');
    source.addEventListener('fwk:status', (e) => events.push(JSON.parse(e.data)));
    await new Promise((ok) => source.addEventListener('open', ok, { once: true }));
    const call = async (method, ...args) => {
      const r = await fetch('/api/call/' + method, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
      });
      return { status: r.status, body: await r.json() };
    };
    const out = {};
    out.mode = await (await fetch('/api/mode')).json();
    out.Status = await call('Status');
    out.CheckInviteBad = await call('CheckInvite', 'nonsense');
    out.CreateTeam = await call('CreateTeam', 'Night Crew', 'Ana Lead', true);
    out.JoinTeam = await call('JoinTeam', 'nonsense');
    out.Invite = await call('Invite', 'Bob', '');
    out.CheckInvite = await call('CheckInvite', out.Invite.body.code);
    out.Members = await call('Members');
    out.PickFolder = await call('PickFolder');
    out.Share = await call('Share', folder, ['team']);
    out.UpdateShare = await call('UpdateShare', out.Share.body.id, ['bob']);
    out.Shares = await call('Shares');
    out.Browse = await call('Browse', '');
    out.Transfers = await call('Transfers');
    out.SetPinned = await call('SetPinned', 'f:none:none', true);
    out.SetKeepAwake = await call('SetKeepAwake', false);
    out.Finder = await call('Finder');
    out.OpenFinderSettings = await call('OpenFinderSettings');
    out.RevealInFinder = await call('RevealInFinder');
    out.RevealLocal = await call('RevealLocal', folder);
    out.Unshare = await call('Unshare', out.Share.body.id);
    out.RemoveMember = await call('RemoveMember', 'bob');
    out.PendingURL = await call('PendingURL');
    out.SwitchTeam = await call('SwitchTeam', '', 'no-such-parked-team');
    for (let i = 0; i < 100 && !events.some((e) => e.role === 'host'); i++) await new Promise((ok) => setTimeout(ok, 100));
    out.events = events;
    source.close();
    return out;
  }, folder);

  check(results.mode.mode === 'browser', 'mode is not browser');
  check(results.Status.status === 200 && results.Status.body.phase === 'setup', 'Status: ' + JSON.stringify(results.Status));
  check(results.CheckInviteBad.status === 500 && typeof results.CheckInviteBad.body.error === 'string', 'CheckInvite of nonsense');
  check(results.CreateTeam.status === 200 && results.CreateTeam.body.role === 'host' && results.CreateTeam.body.keepAwake === true,
        'CreateTeam: ' + JSON.stringify(results.CreateTeam));
  check(results.JoinTeam.status === 500 && results.JoinTeam.body.error === "that isn't a Framewick invite code",
        'JoinTeam: ' + JSON.stringify(results.JoinTeam));
  check(results.Invite.status === 200 && results.Invite.body.member === 'bob', 'Invite: ' + JSON.stringify(results.Invite));
  check(results.CheckInvite.status === 200 && results.CheckInvite.body.current === true, 'CheckInvite: ' + JSON.stringify(results.CheckInvite));
  check(results.Members.status === 200 && results.Members.body.some((m) => m.slug === 'bob'), 'Members: ' + JSON.stringify(results.Members));
  check(results.PickFolder.status === 200 && Array.isArray(results.PickFolder.body.folders), 'PickFolder: ' + JSON.stringify(results.PickFolder));
  check(results.Share.status === 200 && results.Share.body.root === folder, 'Share: ' + JSON.stringify(results.Share));
  check(results.UpdateShare.status === 200 && results.UpdateShare.body.grants[0] === 'bob', 'UpdateShare');
  check(results.Shares.status === 200 && results.Shares.body.length === 1, 'Shares: ' + JSON.stringify(results.Shares));
  check(results.Browse.status === 200 && results.Browse.body.length > 0, 'Browse: ' + JSON.stringify(results.Browse));
  check(results.Transfers.status === 200, 'Transfers');
  check(results.SetPinned.status === 500 && results.SetPinned.body.error === 'no such item', 'SetPinned: ' + JSON.stringify(results.SetPinned));
  check(results.SetKeepAwake.status === 200 && results.SetKeepAwake.body === null, 'SetKeepAwake');
  check(results.Finder.status === 200 && typeof results.Finder.body.problem === 'string', 'Finder: ' + JSON.stringify(results.Finder));
  check(results.OpenFinderSettings.status === 500, 'OpenFinderSettings');
  check(results.RevealInFinder.status === 500 && results.RevealInFinder.body.error === results.Finder.body.problem, 'RevealInFinder');
  check(results.RevealLocal.status === 200 && results.RevealLocal.body === folder, 'RevealLocal: ' + JSON.stringify(results.RevealLocal));
  check(results.Unshare.status === 200 && results.Unshare.body === null, 'Unshare');
  check(results.RemoveMember.status === 200, 'RemoveMember: ' + JSON.stringify(results.RemoveMember));
  check(results.PendingURL.status === 200 && results.PendingURL.body === '', 'PendingURL');
  check(results.SwitchTeam.status === 500, 'SwitchTeam: ' + JSON.stringify(results.SwitchTeam));
  check(results.events.some((e) => e.role === 'host' && e.team === 'Night Crew'), 'no fwk:status event for the new team');

  // Leaving starts fwkd over; the page's cookie still opens the new run.
  const left = await page.evaluate(async () => {
    const r = await fetch('/api/call/Leave', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' });
    return { status: r.status, body: await r.json() };
  });
  check(left.status === 200 && left.body === null, 'Leave: ' + JSON.stringify(left));
  let after = null;
  for (let i = 0; i < 100 && !(after && after.phase === 'setup'); i++) {
    await new Promise((ok) => setTimeout(ok, 200));
    after = await page.evaluate(async () => {
      try {
        const r = await fetch('/api/call/Status', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]' });
        return r.ok ? await r.json() : { status: r.status };
      } catch (e) { return { error: String(e) }; }
    });
  }
  check(after && after.phase === 'setup' && after.role === '', 'after leaving: ' + JSON.stringify(after));
  check(errors.length === 0, 'page errors: ' + errors.join('; '));

  // Another browser, without the cookie, gets nothing.
  const stranger = await browser.newContext();
  const refused = await stranger.request.get(new URL('/', url).href);
  check(refused.status() === 403, 'a stranger got ' + refused.status());
} finally {
  await browser.close();
}
if (failures.length) {
  console.log(failures.join('\n'));
  process.exit(1);
}
console.log('ok');
