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

async function startComputer(name) {
  const env = computerEnv(name);
  const { child, match } = await start('fwkd', ['--ui', '127.0.0.1:0'], env, /http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+/);
  computers[name] = { env, child, url: match[0], home: env.HOME };
  return computers[name];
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
  await startComputer('studio');
  await startComputer('bob');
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

  // Bob joins with the whole message pasted.
  await memberPage.goto(computers.bob.url);
  await button(memberPage, 'Got an invite? Join a team').click();
  await memberPage.getByPlaceholder('fwc_v2_…').fill(message);
  await button(memberPage, 'Join team').click();
  await memberPage.locator('.team-name', { hasText: 'Night Crew' }).waitFor();
  assert.equal(fwk('bob', 'status').role, 'member');
  const bobSlug = fwk('bob', 'status').me.slug;
  // Nothing is shared with Bob yet, so his own shares come first.
  assert.equal(await memberPage.locator('.pages [aria-current="page"]').textContent(), 'My shares');

  // The host shares a folder with Bob alone, chosen in the page.
  const footage = join(computers.studio.home, 'Footage');
  mkdirSync(join(footage, 'Day 1'), { recursive: true });
  writeFileSync(join(footage, 'Day 1', 'clip.mov'), randomBytes(2_400_000));
  writeFileSync(join(footage, 'notes.txt'), randomBytes(2_000));
  await button(hostPage, 'My shares').click();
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
  await screenshot(memberPage, 'daemons-files');

  // Keeping it downloaded fetches it all: Transfers reaches 100 %.
  await memberPage.getByRole('button', { name: 'Keep downloaded clip.mov' }).click();
  await memberPage.getByRole('button', { name: 'Free up clip.mov' }).waitFor();
  await button(memberPage, 'Transfers').click();
  await see(memberPage, '2 MB of 2 MB', { timeout: 90000 });
  await memberPage.locator('.row.transfer [role="progressbar"][aria-valuenow="100"]').waitFor();
  await see(memberPage, 'Kept downloaded');
  const transfers = fwk('bob', 'transfers');
  assert.equal(transfers.length, 1);
  assert.equal(transfers[0].cached, 2_400_000);
  assert.equal(transfers[0].pinned, true);
  await screenshot(memberPage, 'daemons-transfers');

  // The host removes Bob, asking first.
  await button(hostPage, 'Team').click();
  await hostPage.getByRole('button', { name: 'Remove Bob' }).click();
  await see(hostPage, 'Remove Bob from Night Crew?');
  await button(hostPage, 'Remove').click();
  await hostPage.getByRole('button', { name: 'Remove Bob' }).waitFor({ state: 'detached' });
  assert.deepEqual(fwk('studio', 'members').map((m) => m.slug), [hostStatus.me.slug]);

  // Bob leaves: fwkd starts over without a team and the page returns to the welcome.
  await button(memberPage, 'Team').click();
  await memberPage.getByText('Connection details').click();
  await button(memberPage, 'Leave team').click();
  await see(memberPage, 'Leave Night Crew?');
  await memberPage.getByRole('dialog').getByRole('button', { name: 'Leave team' }).click();
  await see(memberPage, "Your team's footage, everywhere. No download.", { timeout: 60000 });
  await until('bob without a team', () => fwk('bob', 'status').role === '');
});
