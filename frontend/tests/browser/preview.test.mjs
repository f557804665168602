// The page in preview mode: no app service behind it, so the simulated service answers from its sample data.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, newPage, readQR, screenshot, see, serveStatic } from './harness.mjs';

const harbor = 'fwc_v2_3f9c2a71d84e5b60c1a7e29f4d8b3c55_k7Qm2xVb9LpR4sTn';
const parkedTeam = 'fwc_v2_9d1e44c0b7a25f3e8c6d0a1b2e3f4a5b_Zq81mPx';
const offline = 'fwc_v2_00000000000000000000000000000000_Zq81mPx';
const hostOwn = 'fwc_v2_c41f8e2a9b7d3e6f1a0c5d8e2b4f7a19_Zq81mPx';

let server;
let browser;
before(async () => {
  server = await serveStatic();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage() {
  const page = await newPage(browser.context);
  await page.goto(server.url);
  await see(page, 'Framewick', { exact: true });
  return page;
}

const button = (page, name) => page.getByRole('button', { name, exact: true });

async function createTeam(page, { keepAwake }) {
  await button(page, 'Start a new team').click();
  await see(page, 'Pick a plan');
  assert.equal(await button(page, 'Notify me').isDisabled(), true);
  await button(page, 'Host on this computer').click();
  await see(page, 'Host your team on this computer');
  const next = button(page, 'Continue on this computer');
  assert.equal(await next.isDisabled(), true, 'continuing needs the acknowledgement');
  await page.getByRole('checkbox').check();
  await next.click();
  await see(page, 'Name your team');
  const create = button(page, 'Create team');
  // The step takes focus once it has drawn, which on a busy machine comes after the heading shows.
  await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === 'Acme Post', null, {
    timeout: 5000,
  });
  await page.getByPlaceholder('Acme Post').fill('Acme Post');
  await page.getByLabel('Your name').fill('   ');
  assert.equal(await create.isDisabled(), true, 'a name of only spaces is no name');
  await page.getByLabel('Your name').fill(' Ana ');
  const awake = page.getByLabel('Keep this computer awake while Framewick is running');
  assert.equal(await awake.isChecked(), true, 'keep awake is ticked by default');
  if (!keepAwake) await awake.uncheck();
  await page.getByLabel('Your name').press('Enter');
  await see(page, "Hatching your team's server…");
  await see(page, 'Hosting on this computer');
}

test('onboarding creates a team and lands on the host workspace', async () => {
  const page = await openPage();
  await see(page, "Your team's footage, everywhere. No download.");
  await see(page, 'Northside Edit');
  await see(page, 'Member as Dana');
  await screenshot(page, 'welcome');
  await createTeam(page, { keepAwake: false });
  await see(page, 'Acme Post');
  // A host starts on its own shares, with the host banner showing the choice it made.
  assert.equal(await page.locator('.pages button').allTextContents().then((t) => t.join('|')), 'My shares|Shared with me|Team|Transfers');
  assert.equal(await page.locator('.pages [aria-current="page"]').textContent(), 'My shares');
  await see(page, 'Your team runs on this computer.', { exact: false });
  assert.equal(await page.getByLabel('Keep awake').isChecked(), false, 'unticked keep awake reaches the team');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the Team page makes an invite with a QR code of its link and the message to send', async () => {
  const page = await openPage();
  await createTeam(page, { keepAwake: true });
  assert.equal(await page.getByLabel('Keep awake').isChecked(), true);
  await button(page, 'Team').click();
  await see(page, 'Invite someone');
  await see(page, 'Ana (you)');
  const name = page.getByLabel('Their name');
  const email = page.getByLabel('Their email (optional)');
  await name.fill('   ');
  assert.equal(await button(page, 'Create invite').isDisabled(), true);
  await name.fill('Sam');
  await email.fill('sam@example');
  await see(page, "That doesn't look like an email address.");
  assert.equal(await button(page, 'Create and email').isDisabled(), true);
  await email.fill('sam@example.com');
  await name.press('Enter');
  await see(page, 'sam@example.com');
  await see(page, 'Emailed to sam@example.com. You can also send the link below yourself.', { exact: false });
  const message = await page.getByLabel('Invite message').inputValue();
  const lines = message.split('\n');
  assert.equal(lines.length, 6);
  assert.equal(lines[0], 'Hi sam, Ana invited you to join the "Acme Post" team on Framewick.');
  assert.match(lines[3], /^https:\/\/framewick\.example\/join#fwc_v2_c41f8e2a9b7d3e6f1a0c5d8e2b4f7a19_/);
  assert.equal(await readQR(page), lines[3], 'the QR code carries the link');
  const box = await page.locator('svg.qr').boundingBox();
  assert.equal(Math.round(box.width), 180);
  await button(page, 'Copy invite').click();
  await see(page, 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), message);
  await see(page, 'Copy invite');
  await screenshot(page, 'team-invite');

  // A failed e-mail still gives the invite, with the reason.
  await email.fill('fail@example.com');
  await button(page, 'Create and email').click();
  await see(page, "Couldn't email it: the mail service refused the address; copy the invite and send it yourself.");

  // Removing asks first; Escape leaves everything as it was.
  await page.getByRole('button', { name: 'Remove Leo' }).click();
  await see(page, 'Remove Leo from Acme Post?');
  await page.keyboard.press('Escape');
  await page.getByText('Remove Leo from Acme Post?').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Remove Leo' }).click();
  await button(page, 'Remove').click();
  await page.getByRole('button', { name: 'Remove Leo' }).waitFor({ state: 'detached' });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('shared footage: folders, sizes, keeping a file downloaded, and Transfers', async () => {
  const page = await openPage();
  await createTeam(page, { keepAwake: true });
  await button(page, 'Shared with me').click();
  await button(page, 'Maya').click();
  await page.locator('.row', { hasText: 'Day 3 Selects' }).dblclick({ position: { x: 12, y: 20 } });
  await see(page, 'A001_C003_interview.mov');
  assert.equal(await page.locator('.crumbs').textContent(), 'Shared with me / Maya / Day 3 Selects');
  for (const size of ['4.8 GB', '1.5 GB', '48 MB', '2 KB']) await see(page, size);
  await page.getByRole('button', { name: 'Keep downloaded room tone.wav' }).click();
  await page.getByRole('button', { name: 'Free up room tone.wav' }).waitFor();
  await see(page, 'Kept downloaded');
  await screenshot(page, 'workspace-files');
  await button(page, 'Maya').click();
  await see(page, 'Day 3 Selects');
  await button(page, 'Transfers').click();
  await see(page, '48 MB of 48 MB');
  // The owner by name, not by slug.
  await see(page, 'from Maya');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a folder of 10,000 frames: only the rows in view are drawn, to the last frame and at the smallest window', async () => {
  const page = await openPage();
  await createTeam(page, { keepAwake: true });
  await button(page, 'Shared with me').click();
  await button(page, 'Maya').click();
  await button(page, 'Reel 2 Scans').click();
  await see(page, 'R2_scan.0086400.exr');
  const list = page.locator('ul.rows');
  const drawn = () => page.locator('ul.rows > li').count();
  const inView = async (name) => {
    const box = await page.getByText(name, { exact: true }).boundingBox();
    const pane = await page.locator('.content').boundingBox();
    return box !== null && box.y >= pane.y && box.y + box.height <= pane.y + pane.height;
  };
  const scrollTo = (fraction) => page.locator('.content').evaluate((el, f) => {
    el.scrollTop = f * (el.scrollHeight - el.clientHeight);
  }, fraction);
  assert.equal(await list.evaluate((el) => el.getBoundingClientRect().height), 10_000 * 44, 'the list keeps its full height');
  assert.equal(await page.locator('ul.rows > li').first().getAttribute('aria-setsize'), '10000');
  assert.ok((await drawn()) < 40, `only a window of rows is drawn, not ${await drawn()}`);
  await screenshot(page, 'files-reel-top');

  // The wheel, as a person scrolls.
  await page.mouse.move(500, 400);
  await page.mouse.wheel(0, 44 * 100);
  await page.waitForFunction(() => document.querySelector('.content').scrollTop > 44 * 90);
  await see(page, 'R2_scan.0086510.exr');
  assert.ok(await inView('R2_scan.0086510.exr'));

  await scrollTo(0.5);
  await see(page, 'R2_scan.0091400.exr');
  assert.ok(await inView('R2_scan.0091400.exr'));
  assert.equal(await page.getByText('R2_scan.0086400.exr', { exact: true }).count(), 0, 'rows far above are gone');
  assert.ok((await drawn()) < 40);
  await screenshot(page, 'files-reel-middle');

  // A poll touches the page only in the row whose data changed: one frame being kept downloaded fills up meanwhile.
  await page.getByRole('button', { name: 'Keep downloaded R2_scan.0091400.exr' }).click();
  await page.getByRole('button', { name: 'Free up R2_scan.0091400.exr' }).waitFor();
  const touched = await list.evaluate(async (ul) => {
    const rows = new Set();
    const seen = new MutationObserver((records) => {
      for (const r of records) {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const li = node.closest('li');
        rows.add(li ? li.querySelector('.fit').textContent : '(the list)');
      }
    });
    seen.observe(ul, { subtree: true, childList: true, attributes: true, characterData: true });
    await new Promise((ok) => setTimeout(ok, 4500));
    seen.disconnect();
    return [...rows];
  });
  assert.deepEqual(touched, ['R2_scan.0091400.exr'], 'two polls changed only the filling row');

  // Tab walks on past the drawn rows: each focused row scrolls into view and the window follows it.
  await page.getByRole('button', { name: 'Free up R2_scan.0091400.exr' }).focus();
  for (let i = 0; i < 30; i++) await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset'));
  assert.equal(focused, String(5_001 + 30));
  assert.ok(await inView('R2_scan.0091430.exr'));

  await scrollTo(1);
  await see(page, 'R2_scan.0096399.exr');
  assert.ok(await inView('R2_scan.0096399.exr'), 'the last frame shows at the end');
  const stillFocused = await page.evaluate(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset'));
  assert.equal(stillFocused, String(5_001 + 30), 'the focused row stays in the page when scrolled away');
  assert.ok((await drawn()) < 40);
  await screenshot(page, 'files-reel-end');

  // The smallest window: still a window of rows, and the end still reachable.
  await page.setViewportSize({ width: 760, height: 520 });
  await scrollTo(1);
  await page.waitForFunction(() => {
    const pane = document.querySelector('.content');
    return pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 1;
  });
  assert.ok(await inView('R2_scan.0096399.exr'));
  assert.ok((await drawn()) < 35);
  await screenshot(page, 'files-reel-small');

  // Another folder starts at its top.
  await button(page, 'Maya').click();
  await see(page, 'Day 3 Selects');
  assert.equal(await page.locator('.content').evaluate((el) => el.scrollTop), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('onboarding joins with an invite, wording its errors', async () => {
  const page = await openPage();
  await button(page, 'Got an invite? Join a team').click();
  await see(page, 'Join your team');
  const join = button(page, 'Join team');
  assert.equal(await join.isDisabled(), true);
  const box = page.getByPlaceholder('fwc_v2_…');
  await box.fill(offline);
  await join.click();
  await see(page, "Couldn't reach your team's host computer. Ask them to wake it up, then try again.");
  await box.fill('hello there');
  await join.click();
  await see(page, "that isn't a Framewick invite code");
  await button(page, '← Back').click();
  await see(page, "Your team's footage, everywhere. No download.");
  await button(page, 'Got an invite? Join a team').click();
  await page.getByPlaceholder('fwc_v2_…').fill(`Here you go: https://framewick.example/join#${harbor} see you`);
  await button(page, 'Join team').click();
  await see(page, 'Joining…');
  await see(page, 'Harbor Films');
  await see(page, 'Connected');
  // Something is shared with this member already, so its footage comes first.
  assert.equal(await page.locator('.pages [aria-current="page"]').textContent(), 'Shared with me');
  await page.close();
});

test('links: a join link during onboarding, then the dialog with its steps, facts and wording', async () => {
  const page = await openPage();
  const send = (url) => page.evaluate((u) => window.__fwkEvent('fwk:url', [u]), url);
  await send('https://framewick.example/join#');
  await send(`fwk://join?code=${harbor}`);
  await see(page, 'Join your team');
  assert.equal(await page.getByPlaceholder('fwc_v2_…').inputValue(), harbor);
  await button(page, '← Back').click();
  await createTeam(page, { keepAwake: true });

  // With a team, a join link opens the dialog and checks the code at once.
  await send(`framewick://join?key=${encodeURIComponent(offline)}`);
  await see(page, "Couldn't reach that team's host computer. Ask them to wake it up, then try again.");
  await see(page, 'Paste the invite code or link you were sent. Framewick checks it before anything changes.');
  const box = page.getByRole('dialog').getByPlaceholder('fwc_v2_…');
  await box.fill('');
  assert.equal(await button(page, 'Continue').isDisabled(), true);
  await box.fill(hostOwn);
  await button(page, 'Continue').click();
  await see(page, 'This computer is already in Acme Post.');
  await box.fill(parkedTeam);
  await button(page, 'Continue').click();
  await see(page, 'Switch to Northside Edit?');
  await see(page, "This computer was already in Northside Edit, so the invite isn't needed: Framewick switches back to it as you left it.");
  await see(page, 'goes offline for everyone in it until you switch back. Nobody can open its shared footage meanwhile.', { exact: false });
  await see(page, 'Nothing is deleted. Acme Post stays on this computer, and you can switch back from the Team page or the tray.');
  await button(page, 'Cancel').click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  // The tray's two events open the dialog: empty, or for a team set aside.
  await page.evaluate(() => window.__fwkEvent('fwk:switch-to', ['northside-edit']));
  await see(page, 'Switch to Northside Edit?');
  await screenshot(page, 'switch-dialog');
  // Escape dismisses it even with focus outside the dialog, as when the window was not in front.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.evaluate(() => window.__fwkEvent('fwk:join-other', ''));
  await see(page, 'Join another team');
  assert.equal(await page.getByRole('dialog').getByPlaceholder('fwc_v2_…').inputValue(), '');
  await button(page, 'Cancel').click();

  // The sidebar's pages answer the arrow keys.
  await button(page, 'Shared with me').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('.pages [aria-current="page"]').textContent(), 'Team');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Team');
  await button(page, 'Join another team…').click();
  await page.getByRole('dialog').getByPlaceholder('fwc_v2_…').fill(harbor);
  await button(page, 'Continue').click();
  await see(page, 'Join Harbor Films?');
  await see(page, 'Framewick restarts to switch.');
  await button(page, 'Set aside Acme Post and join').click();
  await see(page, 'Switching to Harbor Films…');
  await see(page, 'Framewick is restarting. This takes a few seconds.');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.locator('.team-name', { hasText: 'Harbor Films' }).waitFor();

  // A share link selects My shares and opens the form for that folder, shared with everyone.
  await send('fwk://share?path=%2Fhome%2Fjos%C3%A9%2FD%C3%ADa%203');
  await see(page, '/home/josé/Día 3');
  assert.equal(await page.locator('.pages [aria-current="page"]').textContent(), 'My shares');
  assert.equal(await page.getByLabel('Everyone on the team').isChecked(), true);
  await page.getByLabel('Only these people:').check();
  assert.equal(await button(page, 'Share').isDisabled(), true, 'sharing with nobody is not offered');
  await page.getByLabel('Maya').check();
  await button(page, 'Share').click();
  await see(page, 'Día 3');
  await see(page, 'Maya');
  assert.deepEqual(page.problems, []);
  await page.close();
});
