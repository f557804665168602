// The page against real daemons through the browser mode: a host and a member over a relay on loopback, every
// step taken in the page and checked both by what it shows and by the daemons' own state (fwk --json).
// Needs FWK_BIN_DIR with fwkd, fwk and fwk-relayd; without them it is skipped (exit 77).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launch, newPage, readQR, screenshot, see } from './harness.mjs';

const bin = process.env.FWK_BIN_DIR;
if (!bin || !['fwkd', 'fwk', 'fwk-relayd'].every((p) => existsSync(join(bin, p)))) {
  console.log('daemons: FWK_BIN_DIR must hold fwkd, fwk and fwk-relayd; skipped');
  process.exit(77);
}

const relayDomain = 'relay.test';
const root = mkdtempSync(join(tmpdir(), 'fwk-webui-'));
const processes = [];

function makeCerts() {
  const dir = join(root, 'certs');
  mkdirSync(dir);
  writeFileSync(join(dir, 'ext.cnf'),
    'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' +
    `subjectAltName=DNS:${relayDomain},DNS:*.${relayDomain}\n`);
  const ec = '-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';
  execFileSync('bash', ['-c', [
    'set -e',
    `openssl req -x509 ${ec} -keyout ca.key -out ca.pem -days 2 -subj '/CN=Web UI Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign`,
    `openssl req ${ec} -keyout server.key -out server.csr -subj '/CN=${relayDomain}'`,
    'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem',
  ].join('; ')], { cwd: dir, stdio: 'ignore' });
  return { ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') };
}

// Starts a program and waits until its output matches `ready`; answers the match.
function start(name, args, env, ready) {
  const log = [];
  const child = spawn(join(bin, name), args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  processes.push(child);
  child.log = log;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${log.join('')}`)), 30000);
    const onData = (chunk) => {
      log.push(chunk.toString());
      const m = ready.exec(log.join(''));
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${name} exited (${code}):\n${log.join('')}`)));
  });
}

let certs;
let relayAddress;
const computers = {};

function computerEnv(name) {
  const home = join(root, name);
  mkdirSync(home, { recursive: true });
  return {
    HOME: home,
    FWK_HOME: join(home, 'fwk'),
    FWK_HOSTNAME: name,
    FWK_RELAY_MAP_URL: 'off',
    FWK_RELAY: `https://${relayDomain}`,
    FWK_RESOLVE: `${relayDomain}=${relayAddress},.${relayDomain}=${relayAddress}`,
    FWK_EXTRA_CA: certs.ca,
  };
}

async function startComputer(name, { args = [], env: extra = {} } = {}) {
  const env = { ...computerEnv(name), ...extra };
  const { child, match } = await start('fwkd', ['--ui', '127.0.0.1:0', ...args], env, /http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+/);
  computers[name] = { env, child, url: match[0], home: env.HOME };
  return computers[name];
}

async function stopComputer(name) {
  const { child } = computers[name];
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await exited;
}

// The daemon's own view, through the command line.
function fwk(name, ...args) {
  const out = execFileSync(join(bin, 'fwk'), [...args, '--json'], { env: { ...process.env, ...computers[name].env }, timeout: 60000 });
  return JSON.parse(out.toString());
}

async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    let last;
    try {
      if (await check()) return;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

let host;
let member;
let hostPage;
let memberPage;

before(async () => {
  certs = makeCerts();
  const relay = await start('fwk-relayd', ['--listen', '127.0.0.1:0', '--domain', relayDomain, '--cert', certs.cert, '--key', certs.key],
    {}, / and its teams on (\S+)/);
  relayAddress = relay.match[1];
  // The host's team folder has a place of its own, which sharing must refuse.
  const studioHome = join(root, 'studio');
  mkdirSync(join(studioHome, 'Team'), { recursive: true });
  await startComputer('studio', { env: { FWK_MOUNT: join(studioHome, 'Team') } });
  // Bob's is in the way: something else is in that folder.
  const bobHome = join(root, 'bob');
  mkdirSync(join(bobHome, 'Busy'), { recursive: true });
  writeFileSync(join(bobHome, 'Busy', 'notes.txt'), 'mine');
  await startComputer('bob', { env: { FWK_MOUNT: join(bobHome, 'Busy') } });
  // One browser each: both pages live on 127.0.0.1, where cookies do not tell ports apart.
  host = await launch();
  member = await launch();
  hostPage = await newPage(host.context);
  memberPage = await newPage(member.context);
  for (const page of [hostPage, memberPage]) page.setDefaultTimeout(60000);
});

after(async () => {
  await host?.close();
  await member?.close();
  for (const child of processes.reverse()) {
    if (child.exitCode !== null) continue;
    child.kill('SIGTERM');
    await new Promise((r) => {
      const t = setTimeout(() => (child.kill('SIGKILL'), r()), 20000);
      child.on('exit', () => (clearTimeout(t), r()));
    });
  }
  rmSync(root, { recursive: true, force: true });
});

const button = (page, name) => page.getByRole('button', { name, exact: true });

// The page as it is, at the window's usual size and at its smallest.
async function screenshots(page, name) {
  await screenshot(page, `${name}-920x640`);
  await page.setViewportSize({ width: 760, height: 520 });
  await screenshot(page, `${name}-760x520`);
  await page.setViewportSize({ width: 920, height: 640 });
}

test('a host and a member through their pages, from creating the team to leaving it', async () => {
  // The page opens only through the printed address, which hands it the secret as a cookie.
  await hostPage.goto(computers.studio.url);
  assert.equal(new URL(hostPage.url()).search, '', 'the secret leaves the address bar');
  await see(hostPage, "Your team's footage, everywhere. No download.");

  // Create the team on the host.
  await button(hostPage, 'Start a new team').click();
  await button(hostPage, 'Host on this computer').click();
  await hostPage.getByRole('checkbox').check();
  await button(hostPage, 'Continue on this computer').click();
  await hostPage.getByLabel('Team name').fill('Night Crew');
  await hostPage.getByLabel('Your name').fill('Ana');
  await hostPage.getByLabel('Keep this computer awake while Framewick is running').uncheck();
  await button(hostPage, 'Create team').click();
  await hostPage.locator('.team-name', { hasText: 'Night Crew' }).waitFor();
  await see(hostPage, 'Hosting on this computer');
  const hostStatus = fwk('studio', 'status');
  assert.equal(hostStatus.role, 'host');
  assert.equal(hostStatus.team, 'Night Crew');
  assert.equal(hostStatus.keepAwake, false);

  // Invite Bob there.
  await button(hostPage, 'Team').click();
  await hostPage.getByLabel('Their name').fill('Bob');
  await button(hostPage, 'Create invite').click();
  const message = await hostPage.getByLabel('Invite message').inputValue();
  const link = message.split('\n')[3];
  assert.match(message.split('\n')[0], /^Hi Bob, Ana invited you to join the "Night Crew" team on Framewick\.$/);
  assert.equal(await readQR(hostPage), link);
  await screenshot(hostPage, 'daemons-team-invite');
  // Invited is not joined: the list says so, and after a reload, where the invite itself is gone, Bob still shows as
  // invited with the way to invite him again.
  const bobRow = hostPage.locator('.member', { hasText: 'Bob' });
  await bobRow.filter({ hasText: "Invited, hasn't joined yet" }).waitFor();
  await hostPage.reload();
  await button(hostPage, 'Team').click();
  await bobRow.filter({ hasText: "Invited, hasn't joined yet" }).waitFor();
  assert.equal(await hostPage.getByLabel('Invite message').count(), 0);
  await screenshot(hostPage, 'daemons-team-pending');
  await hostPage.getByRole('button', { name: 'New invite for Bob' }).click();
  assert.equal(await hostPage.getByLabel('Their name').inputValue(), 'Bob');

  // Bob joins with the whole message pasted. A typo in the code first: the form stays, with the text as typed, and
  // says what the daemon's code for the cause says.
  await memberPage.goto(computers.bob.url);
  await button(memberPage, 'Got an invite? Join a team').click();
  const typo = message.replace(/fwc_v2_([0-9a-f])/, (_, c) => `fwc_v2_${c === '0' ? '1' : '0'}`);
  assert.notEqual(typo, message);
  await memberPage.getByPlaceholder('fwc_v2_…').fill(typo);
  await button(memberPage, 'Join team').click();
  await see(memberPage, "Couldn't reach your team's host computer. Ask them to wake it up, then try again.");
  await see(memberPage, 'Join your team');
  assert.equal(await memberPage.getByPlaceholder('fwc_v2_…').inputValue(), typo);
  assert.equal(fwk('bob', 'status').role, '');
  await memberPage.getByPlaceholder('fwc_v2_…').fill(message);
  await button(memberPage, 'Join team').click();
  await memberPage.locator('.team-name', { hasText: 'Night Crew' }).waitFor();
  assert.equal(fwk('bob', 'status').role, 'member');
  // Joined: no longer shown as invited on the host.
  await bobRow.locator('.sub').waitFor({ state: 'detached' });
  assert.equal(await hostPage.getByRole('button', { name: 'Remove Bob' }).count(), 1);
  const bobSlug = fwk('bob', 'status').me.slug;
  // The team folder can't mount where something else is: the page says so, and why.
  await see(memberPage, "The team folder can't appear in Files on this computer.");
  await memberPage.locator('.banner', { hasText: "isn't empty; the team folder mounts only on an empty folder" }).waitFor();
  // A new member starts where the team's footage will show up, even before there is any.
  assert.equal(await memberPage.locator('.pages [aria-current="page"]').textContent(), 'Shared with me');

  // The host shares a folder with Bob alone, chosen in the page.
  const footage = join(computers.studio.home, 'Footage');
  mkdirSync(join(footage, 'Day 1'), { recursive: true });
  writeFileSync(join(footage, 'Day 1', 'clip.mov'), randomBytes(2_400_000));
  writeFileSync(join(footage, 'notes.txt'), randomBytes(2_000));
  const longName = 'A003_C004_2026-12-15_INTERVIEW_SELECTS_camera-B_take-12_v2.mov';
  writeFileSync(join(footage, 'Day 1', longName), randomBytes(1_000));
  // A scanned reel: one small file per frame, 10,000 in one folder.
  const reel = join(footage, 'Reel 1');
  mkdirSync(reel);
  const frameName = (n) => `R1_scan.${String(86_400 + n).padStart(7, '0')}.dpx`;
  for (let n = 0; n < 10_000; n++) writeFileSync(join(reel, frameName(n)), `frame ${n}`);
  await button(hostPage, 'My shares').click();

  // The team folder, and a folder that holds it, are refused, with what to share instead.
  const teamFolder = join(computers.studio.home, 'Team');
  for (const [typed, why] of [[teamFolder, "it's the team folder or inside it"], ['', 'it holds the team folder']]) {
    await button(hostPage, 'Share a folder…').click();
    if (typed) {
      await hostPage.getByLabel('Folder path').fill(typed);
      await button(hostPage, 'Go').click();
    }
    await hostPage.locator('.chooser b.mono', { hasText: typed || computers.studio.home }).waitFor();
    await button(hostPage, 'Choose this folder').click();
    await button(hostPage, 'Share').click();
    const refusal = hostPage.getByRole('form', { name: 'Share a folder' }).getByRole('alert');
    await refusal.filter({ hasText: why }).waitFor();
    assert.match(await refusal.textContent(), /instead$/);
    await button(hostPage, 'Cancel').click();
  }
  assert.deepEqual(fwk('studio', 'shares'), []);

  await button(hostPage, 'Share a folder…').click();
  await button(hostPage, 'Footage').click();
  await see(hostPage, footage);
  await button(hostPage, 'Choose this folder').click();
  await hostPage.getByLabel('Only these people:').check();
  await hostPage.getByLabel('Bob').check();
  await button(hostPage, 'Share').click();
  await hostPage.locator('.row.share', { hasText: 'Footage' }).locator('.who', { hasText: 'Bob' }).waitFor();
  const shares = fwk('studio', 'shares');
  assert.equal(shares.length, 1);
  assert.deepEqual(shares[0].grants, [bobSlug]);

  // A shared folder moved away says so, and what to do; stopping it is one of those.
  const gone = join(computers.studio.home, 'Interviews');
  mkdirSync(gone);
  fwk('studio', 'share', gone);
  const goneRow = hostPage.locator('.row.share', { hasText: 'Interviews' });
  await goneRow.waitFor();
  assert.equal(await goneRow.locator('.warn-text').count(), 0);
  rmSync(gone, { recursive: true });
  await goneRow.locator('.warn-text', { hasText: 'This folder is no longer at this place' }).waitFor();
  assert.equal(fwk('studio', 'shares').find((s) => s.name === 'Interviews').missing, true);
  await screenshots(hostPage, 'daemons-share-missing');
  await hostPage.getByRole('button', { name: 'Stop sharing Interviews' }).click();
  await hostPage.getByRole('dialog').getByRole('button', { name: 'Stop sharing' }).click();
  await goneRow.waitFor({ state: 'detached' });

  // Bob sees it under "Shared with me" with its sizes.
  await button(memberPage, 'Shared with me').click();
  await button(memberPage, 'Ana').click({ timeout: 90000 });
  await button(memberPage, 'Footage').click();
  await see(memberPage, 'notes.txt');
  await see(memberPage, '2 KB');
  await button(memberPage, 'Day 1').click();
  await see(memberPage, 'clip.mov');
  await see(memberPage, '2 MB');
  assert.equal(await memberPage.locator('.crumbs').textContent(), 'Shared with me / Ana / Footage / Day 1');

  // The reel's 10,000 frames come through the real service; the page draws only the rows in view.
  await button(memberPage, 'Footage').click();
  await button(memberPage, 'Reel 1').click();
  await see(memberPage, frameName(0), { timeout: 60000 });
  const reelRows = memberPage.locator('ul.rows > li');
  assert.equal(await reelRows.first().getAttribute('aria-setsize'), '10000');
  assert.ok((await reelRows.count()) < 40, `only a window of rows is drawn, not ${await reelRows.count()}`);
  await memberPage.locator('.content').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await see(memberPage, frameName(9_999));
  assert.ok((await reelRows.count()) < 40);
  await screenshots(memberPage, 'daemons-reel-end');
  await button(memberPage, 'Footage').click();
  await button(memberPage, 'Day 1').click();
  await see(memberPage, 'clip.mov');
  // A long clip name keeps its end in view, and the whole name on hover.
  const longRow = memberPage.locator('.row', { hasText: 'take-12_v2.mov' }).locator('.fit');
  assert.equal(await longRow.getAttribute('title'), longName);
  assert.ok(await longRow.locator('.tail').isVisible());
  await screenshots(memberPage, 'daemons-files');

  // Keeping it downloaded fetches it all: Transfers reaches 100 %.
  await memberPage.getByRole('button', { name: 'Keep downloaded clip.mov' }).click();
  await memberPage.getByRole('button', { name: 'Free up clip.mov' }).waitFor();
  await button(memberPage, 'Transfers').click();
  await see(memberPage, '2 MB of 2 MB', { timeout: 90000 });
  await memberPage.locator('.row.transfer [role="progressbar"][aria-valuenow="100"]').waitFor();
  await see(memberPage, 'Kept downloaded');
  // The owner by name, never by slug.
  assert.equal(await memberPage.locator('.row.transfer .sub').first().textContent(), 'from Ana');
  const transfers = fwk('bob', 'transfers');
  assert.equal(transfers.length, 1);
  assert.equal(transfers[0].cached, 2_400_000);
  assert.equal(transfers[0].pinned, true);
  await screenshot(memberPage, 'daemons-transfers');

  // The host stops sharing, asking first; Bob, inside the folder, is told instead of shown a stale list.
  await button(memberPage, 'Shared with me').click();
  await button(memberPage, 'Ana').click();
  await button(memberPage, 'Footage').click();
  await see(memberPage, 'notes.txt');
  await button(hostPage, 'My shares').click();
  await hostPage.getByRole('button', { name: 'Stop sharing Footage' }).click();
  await see(hostPage, 'Stop sharing Footage?');
  await hostPage.getByRole('dialog').getByRole('button', { name: 'Stop sharing' }).click();
  await hostPage.locator('.row.share').waitFor({ state: 'detached' });
  assert.deepEqual(fwk('studio', 'shares'), []);
  await see(memberPage, "That folder isn't shared with you any more.");
  assert.equal(await memberPage.locator('.crumbs').textContent(), 'Shared with me');

  // The host removes Bob, asking first.
  await button(hostPage, 'Team').click();
  await hostPage.getByRole('button', { name: 'Remove Bob' }).click();
  await see(hostPage, 'Remove Bob from Night Crew?');
  await button(hostPage, 'Remove').click();
  await hostPage.getByRole('button', { name: 'Remove Bob' }).waitFor({ state: 'detached' });
  assert.deepEqual(fwk('studio', 'members').map((m) => m.slug), [hostStatus.me.slug]);

  // Bob's page says he was removed, and what he can do; nothing of the team is offered any more.
  await see(memberPage, 'You were removed from Night Crew');
  await see(memberPage, 'Removed from the team');
  await screenshots(memberPage, 'daemons-removed');
  assert.equal(fwk('bob', 'status').ended, 'removed');

  // A fresh invite from the same host brings him back: a rejoin, not "already in Night Crew".
  const again = fwk('studio', 'invite', 'Bob');
  await button(memberPage, 'Join again with a new invite…').click();
  await memberPage.locator('#join-code').fill(again.code);
  await button(memberPage, 'Continue').click();
  await button(memberPage, 'Join Night Crew').click();
  await see(memberPage, 'Switching to Night Crew…');
  await until('bob back in Night Crew', () => {
    const s = fwk('bob', 'status');
    return s.team === 'Night Crew' && s.phase === 'running' && !s.ended;
  }, 90000);
  await button(memberPage, 'Team').click();
  await see(memberPage, 'Bob (you)');
  assert.deepEqual(fwk('bob', 'parked'), []);

  // Bob switches to another team: the Team page he is on lists that team's people.
  await startComputer('cleo');
  fwk('cleo', 'team', 'create', 'Day Crew', 'Cleo');
  const dayInvite = fwk('cleo', 'invite', 'Bob');
  await button(memberPage, 'Join another team…').click();
  await memberPage.locator('#join-code').fill(dayInvite.code);
  await button(memberPage, 'Continue').click();
  await button(memberPage, 'Set aside Night Crew and join').click();
  await until('bob in Day Crew', () => {
    const s = fwk('bob', 'status');
    return s.team === 'Day Crew' && s.phase === 'running';
  }, 90000);
  await memberPage.locator('.member', { hasText: 'Cleo' }).waitFor();
  assert.equal(await memberPage.locator('.member', { hasText: 'Ana' }).count(), 0);

  // Cleo deletes Day Crew: Bob's page says so, instead of waiting for a host that is gone.
  fwk('cleo', 'leave');
  await see(memberPage, 'Day Crew was deleted');
  await see(memberPage, 'Team deleted');
  await screenshots(memberPage, 'daemons-deleted');
  assert.equal(fwk('bob', 'status').ended, 'deleted');

  // Bob leaves it: fwkd starts over without a team, and only Night Crew is there to switch back to.
  await button(memberPage, 'Leave team').click();
  await see(memberPage, 'Leave Day Crew?');
  await memberPage.getByRole('dialog').getByRole('button', { name: 'Leave team' }).click();
  await see(memberPage, "Your team's footage, everywhere. No download.", { timeout: 60000 });
  assert.deepEqual(fwk('bob', 'parked').map((p) => p.team), ['Night Crew']);
  await until('bob without a team', () => fwk('bob', 'status').role === '');
});

test('an open tab across restarts of fwkd', async () => {
  // fwkd stops: the tab says so, with a grey pill, and carries on by itself at the same address once it is back.
  const before = computers.studio.url;
  await stopComputer('studio');
  await see(hostPage, "Framewick isn't running");
  await see(hostPage, 'Not running');
  await screenshots(hostPage, 'daemons-stopped');
  await startComputer('studio', { env: { FWK_MOUNT: join(computers.studio.home, 'Team') } });
  assert.equal(computers.studio.url, before);
  await hostPage.locator('.team-name', { hasText: 'Night Crew' }).waitFor();
  await button(hostPage, 'Team').click();
  await see(hostPage, 'Ana (you)');

  // Asked for a new secret, fwkd keeps the port; the old tab says where the address to open is kept.
  await stopComputer('studio');
  await see(hostPage, "Framewick isn't running");
  await startComputer('studio', { args: ['--new-ui-secret'], env: { FWK_MOUNT: join(computers.studio.home, 'Team') } });
  assert.notEqual(computers.studio.url, before);
  assert.equal(new URL(computers.studio.url).port, new URL(before).port);
  await see(hostPage, "This page's key no longer works");
  await hostPage.getByText(join(computers.studio.env.FWK_HOME, 'run', 'ui-address'), { exact: false }).waitFor();
  await screenshot(hostPage, 'daemons-old-secret');
  await hostPage.goto(computers.studio.url);
  await hostPage.locator('.team-name', { hasText: 'Night Crew' }).waitFor();
});
