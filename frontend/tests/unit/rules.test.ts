import { describe, expect, test } from 'vitest';
import {
  emailPattern,
  errorText,
  eventValue,
  formatBytes,
  inviteMessage,
  pageOrder,
  parkedDescription,
  parseLink,
  progressPercent,
  revealedPath,
  reachErrorText,
  ServiceError,
  serviceError,
  statusPill,
} from '../../src/rules';
import type { Status } from '../../src/types';

describe('byte sizes in decimal units', () => {
  test.each([
    [0, '0 B'],
    [999, '999 B'],
    [1_000, '1 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [48_300_000, '48 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_500_000_000, '1.5 GB'],
    [4_812_400_000, '4.8 GB'],
    [1_000_000_000_000, '1.0 TB'],
    [2_340_000_000_000, '2.3 TB'],
  ])('%d bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('error text drops the context before the first colon', () => {
  test.each([
    ['join tailnet: the key expired', 'the key expired'],
    ['join tailnet:   spaced cause', 'spaced cause'],
    ['a: b: c', 'b: c'],
    ['no colon here', 'no colon here'],
    ['trailing:', 'trailing:'],
    ['trailing:   ', 'trailing:   '],
    ['', ''],
  ])('%j shows %j', (message, shown) => {
    expect(errorText(new Error(message))).toBe(shown);
  });

  test('a thrown string is read like an error', () => {
    expect(errorText('check invite: bad code')).toBe('bad code');
  });

  test.each([
    ['join tailnet: the team\'s host computer is offline', 'host-offline', 'your', "Couldn't reach your team's host computer. Ask them to wake it up, then try again."],
    ['the team\'s host computer is offline', 'host-offline', 'that', "Couldn't reach that team's host computer. Ask them to wake it up, then try again."],
    // Only the code counts: a text that merely mentions being offline is shown as it is.
    ["this invite isn't valid: the host said it was offline", 'invite-invalid', 'your', 'the host said it was offline'],
    ['join: authkey already used', '', 'your', 'authkey already used'],
  ] as const)('join error %j (%s) reads for %s team', (message, code, whose, shown) => {
    expect(reachErrorText(new ServiceError(message, code), whose)).toBe(shown);
  });

  test.each([
    ['{"code":"host-offline","error":"the team\'s host computer is offline"}', 'host-offline', "the team's host computer is offline"],
    ['plain words', '', 'plain words'],
    ['{"not":"ours"}', '', '{"not":"ours"}'],
  ])('the shell hands over %j', (message, code, text) => {
    const e = serviceError(new Error(message));
    expect([e.code, e.message]).toEqual([code, text]);
  });
});

describe('links', () => {
  const code = 'fwc_v2_3f9c2a71d84e5b60c1a7e29f4d8b3c55_k7Qm2xVb9LpR4sTn';
  test.each([
    [`https://framewick.app/join#${code}`, { code }],
    [`https://www.framewick.app/join/#${code}`, { code }],
    [`https://framewick.app/join#fwc_v2_x%2Dy`, { code: 'fwc_v2_x-y' }],
    ['https://framewick.app/join#', null],
    ['https://framewick.app/join', null],
    [`https://framewick.app/join/more#${code}`, null],
    [`https://framewick.app/#${code}`, null],
    [`fwk://join?code=${code}`, { code }],
    [`framewick://join?key=${code}`, { code }],
    [`FWK://join?key=${code}&code=other`, { code }],
    ['fwk://join?code=', null],
    ['fwk://share?path=%2Fhome%2Fana%2FDay%203%20Selects', { sharePath: '/home/ana/Day 3 Selects' }],
    ['fwk://share?path=/home/ana/Day 3 Selects', { sharePath: '/home/ana/Day 3 Selects' }],
    ['fwk://share?path=%2Fhome%2Fjos%C3%A9%2FPel%C3%ADcula%20%E6%98%A0%E7%94%BB', { sharePath: '/home/josé/Película 映画' }],
    ['fwk://share?path=/home/josé/Película', { sharePath: '/home/josé/Película' }],
    ['fwk://share', null],
    ['fwk://other?code=abc', null],
    ['http://framewick.app/join#abc', null],
    ['mailto:someone@example.com', null],
    ['not a url at all', null],
    ['https://framewick.app/join#%E0%A4%A', null],
  ])('%s', (url, link) => {
    expect(parseLink(url)).toEqual(link);
  });
});

function status(over: Partial<Status>): Status {
  return {
    role: 'member', team: 'Acme Post', me: { slug: 'ana', display: 'Ana' }, fingerprint: '', serverUrl: '', tailnetIp: '',
    phase: 'running', relayUp: false, hostOnline: true, hostPath: 'direct', keepAwake: false, bytesFetched: 0,
    bytesServed: 0, cacheBytes: 0, queued: 0, inFlight: 0, catalogAt: '', parked: null, ...over,
  };
}

describe('status pill, first match wins', () => {
  test.each([
    [{ phase: 'starting', role: 'host' }, 'Connecting…', 'busy'],
    [{ phase: 'host-offline', hostPath: 'relay' }, 'Host offline', 'bad'],
    [{ phase: 'error', role: 'host', relayUp: true }, 'Problem', 'bad'],
    [{ role: 'host', relayUp: false }, 'Hosting · reaching relay…', 'busy'],
    [{ role: 'host', relayUp: true, hostPath: 'relay' }, 'Hosting on this computer', 'good'],
    [{ hostPath: 'relay' }, 'Connected · relayed (slow)', 'busy'],
    [{ hostPath: 'direct' }, 'Connected', 'good'],
    [{ hostPath: '' }, 'Connected', 'good'],
    // A team that is over is neither a problem to fix nor a host to wait for.
    [{ phase: 'error', ended: 'removed' }, 'Removed from the team', 'off'],
    [{ phase: 'host-offline', ended: 'deleted' }, 'Team deleted', 'off'],
  ] as [Partial<Status>, string, string][])('%j', (over, text, tone) => {
    expect(statusPill(status(over))).toEqual({ text, tone, title: '' });
  });

  test("its tooltip is the status's error", () => {
    expect(statusPill(status({ phase: 'error', error: 'relay: refused' })).title).toBe('relay: refused');
  });
});

describe('page order', () => {
  test.each([
    ['host', { own: false, shared: false }, ['shares', 'files', 'team', 'transfers']],
    ['host', { own: false, shared: true }, ['shares', 'files', 'team', 'transfers']],
    ['member', { own: false, shared: false }, ['files', 'shares', 'team', 'transfers']],
    ['member', { own: true, shared: false }, ['shares', 'files', 'team', 'transfers']],
    ['member', { own: true, shared: true }, ['files', 'shares', 'team', 'transfers']],
  ] as const)('%s with content %j', (role, content, order) => {
    expect(pageOrder(role, content)).toEqual(order);
  });
});

describe('invite message', () => {
  test.each([
    ['Ana', 'Ana'],
    ['', 'Your teammate'],
  ])('from inviter %j', (inviter, shown) => {
    const msg = inviteMessage('Sam', inviter, 'Acme Post', 'https://framewick.app/join#fwc_v2_x', 'Dec 18, 2026, 3:04 PM');
    expect(msg.split('\n')).toEqual([
      `Hi Sam, ${shown} invited you to join the "Acme Post" team on Framewick.`,
      '',
      'Open this link on your computer to join. It opens Framewick, or helps you install it first:',
      'https://framewick.app/join#fwc_v2_x',
      '',
      "This invite works once and expires Dec 18, 2026, 3:04 PM. Please don't forward it: anyone with the link can join as you.",
    ]);
  });
});

describe('e-mail pattern', () => {
  test.each([
    ['sam@example.com', true],
    ['sam.o+cuts@post.example.co.uk', true],
    ['sam@example', false],
    ['sam@', false],
    ['@example.com', false],
    ['sam @example.com', false],
    ['sam@exa mple.com', false],
    ['sam,ana@example.com', false],
    ['sam@example.com;', false],
    ['<sam@example.com>', false],
    ['sam@@example.com', false],
  ])('%j matches: %s', (email, ok) => {
    expect(emailPattern.test(email)).toBe(ok);
  });
});

describe('smaller rules', () => {
  test.each([
    [0, 0, 0],
    [5, 0, 0],
    [50, 200, 25],
    [300, 200, 100],
  ])('progress of %d cached of %d is %d %%', (cached, size, pct) => {
    expect(progressPercent(cached, size)).toBe(pct);
  });

  test.each([
    ['host', 'Hosted on this computer'],
    ['member', 'Member as Dana'],
  ])('a team set aside as %s reads %j', (role, text) => {
    expect(parkedDescription({ id: 'x', team: 'X', role, me: { slug: 'dana', display: 'Dana' }, fingerprint: '', parkedAt: '' })).toBe(text);
  });

  test.each([
    ['/home/ana/Rushes', 'On the computer running Framewick: /home/ana/Rushes'],
    ['', ''],
    [null, ''],
  ])('a reveal answering %j shows %j', (answer, text) => {
    expect(revealedPath(answer)).toBe(text);
  });

  test.each([
    ['abc', 'abc'],
    [['abc'], 'abc'],
    [['a', 'b'], ['a', 'b']],
  ])('event data %j is %j', (data, value) => {
    expect(eventValue(data)).toEqual(value);
  });
});
