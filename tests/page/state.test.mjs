import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();

async function look(h) {
  return h.page.evaluate(() => ({
    hill: document.documentElement.style.getPropertyValue('--hill'),
    src: document.getElementById('char-img').getAttribute('src'),
    charClass: document.getElementById('char-img').getAttribute('class'),
    heartClass: document.getElementById('heart').getAttribute('class'),
    heartDisabled: document.getElementById('heart').getAttribute('aria-disabled') === 'true',
    heartFocusable: document.getElementById('heart').disabled === false,
    status: document.getElementById('status-text').textContent,
    // What the live region says, and whether it came as a new paragraph (screen readers in
    // WebKitGTK hear inserted children, not text changed in place).
    heard: document.querySelector('[role="status"]').textContent,
    fresh: [...document.querySelector('[role="status"]').children].map((c) => [c.tagName, c.dataset.seen === undefined]),
    alt: document.getElementById('char-img').alt,
    progressHidden: document.getElementById('progress').hidden,
    cardHidden: document.getElementById('server-card').hidden,
    cardConnected: document.getElementById('server-card').classList.contains('connected'),
  }));
}

const S = server('kr1', { name: '서울', load_percent: 10 });

// state, hill, image, character class, heart class, status, busy, connected card, character's
// alternative text
const TABLE = [
  ['idle', '#33404f', 'character_idle', 'idle', 'idle', '연결하려면 탭', false, false, 'Tovu, 미소 짓는 얼굴'],
  ['connecting', '#f0902b', 'character_busy', 'busy', 'busy', '연결 중…', true, false, 'Tovu, 놀란 얼굴'],
  ['connected', '#2fb457', 'character_connected', 'connected', 'connected', '연결됨', false, true, 'Tovu, 활짝 웃는 얼굴'],
  ['disconnecting', '#f0902b', 'character_busy', 'busy', 'busy', '연결 해제 중…', true, false, 'Tovu, 놀란 얼굴'],
  ['failed', '#e5484d', 'character_failed', 'failed', 'failed', '연결 실패', false, false, 'Tovu, 눈물 어린 얼굴'],
  ['weird', '#33404f', 'character_idle', 'weird', 'weird', '', false, false, 'Tovu, 미소 짓는 얼굴'],
];

test('every state renders its colour, picture, classes, text and slot', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [S] } } });
  for (const [state, hill, image, cls, heart, status, busy, connected, alt] of TABLE) {
    const before = (await h.calls('set_tray_connected')).length;
    await h.page.evaluate(() => { for (const c of document.querySelector('[role="status"]').children) c.dataset.seen = ''; });
    await h.state(state, state === 'connected' || state === 'connecting' ? { server: S } : undefined);
    const l = await look(h);
    assert.equal(l.hill, hill, state);
    assert.equal(l.src, `assets/${image}.png`, state);
    assert.equal(l.charClass, `char ${cls}`, state);
    assert.equal(l.heartClass, `heart ${heart}`, state);
    assert.equal(l.status, status, state);
    assert.equal(l.progressHidden, !busy, state);
    assert.equal(l.cardHidden, busy, state);
    assert.equal(l.cardConnected, connected, state);
    assert.equal(l.heartDisabled, busy, state);
    assert.equal(l.heartFocusable, true, state);
    assert.equal(l.alt, alt, state);
    assert.deepEqual(l.fresh, [['P', true]], state);
    if (state !== 'failed') assert.equal(l.heard, status + (state === 'connected' ? ', 대한민국 서울' : ''), state);
    const tray = (await h.calls('set_tray_connected')).slice(before);
    assert.deepEqual(tray.map((c) => c.args), [{ connected: state === 'connected' }], state);
  }
  await h.close();
});

test('a missing payload, an empty state or a payload without state renders idle', async () => {
  const h = await openPage(env, { responses: { get_state: { resolve: { state: 'connected', data: { server: S } } } } });
  for (const fire of [
    () => h.emit('vpn://state'),
    () => h.emit('vpn://state', null),
    () => h.emit('vpn://state', { state: '' }),
    () => h.emit('vpn://state', {}),
  ]) {
    await h.state('connected', { server: S });
    assert.equal((await look(h)).charClass, 'char connected');
    await fire();
    const l = await look(h);
    assert.equal(l.charClass, 'char idle');
    assert.equal(l.status, '연결하려면 탭');
  }
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});

test('"failed" log lines with and without reason and message', async () => {
  const h = await openPage(env);
  const cases = [
    [undefined, '연결 실패 [UNKNOWN]'],
    [null, '연결 실패 [UNKNOWN]'],
    [{ reason: null, message: null }, '연결 실패 [UNKNOWN]'],
    [{ reason: 'CORE_ERROR', message: null }, '연결 실패 [CORE_ERROR]'],
    [{ reason: 'NETWORK', message: '' }, '연결 실패 [NETWORK]'],
    [{ reason: 'MISSING_UUID', message: 'rate limited' }, '연결 실패 [MISSING_UUID] \u2014 rate limited'],
    [{ message: '<i>x</i>' }, '연결 실패 [UNKNOWN] \u2014 <i>x</i>'],
  ];
  for (const [data, line] of cases) {
    await h.emit('vpn://state', data === undefined ? { state: 'failed' } : { state: 'failed', data });
    assert.equal((await h.logLines()).at(-1), line);
    // The screen shows 연결 실패 and what to try; the core's line stays in the log.
    const l = await look(h);
    assert.equal(l.status, '연결 실패');
    assert.equal(l.heard, '연결 실패 연결하지 못했습니다. 다시 시도하거나 다른 서버를 고르세요. 자세한 내용은 로그에 있습니다.');
  }
  // Rendering "failed" twice logs twice.
  await h.state('failed', { reason: 'CORE_ERROR', message: null });
  await h.state('failed', { reason: 'CORE_ERROR', message: null });
  const lines = await h.logLines();
  assert.deepEqual(lines.slice(-2), ['연결 실패 [CORE_ERROR]', '연결 실패 [CORE_ERROR]']);
  assert.equal(await h.page.locator('#log i').count(), 0);
  await h.close();
});

test('heart enabling follows state and the effective server', async () => {
  const noCreds = server('x', { credentials: null });
  const h = await openPage(env, { responses: { list_servers: { resolve: [] } } });
  const disabled = () => h.page.evaluate(() => document.getElementById('heart').getAttribute('aria-disabled') === 'true');
  assert.equal(await disabled(), true, 'idle with no servers');
  // Not pressable, yet focusable: a press does nothing at all.
  await h.page.focus('#heart');
  await h.page.keyboard.press('Enter');
  await h.settled();
  assert.equal(await h.text('#status-text'), '연결하려면 탭');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'heart');
  await h.state('connected', { server: S });
  assert.equal(await disabled(), false, 'connected with an empty list is the disconnect button');
  await h.state('failed', { reason: 'CORE_ERROR', message: null });
  assert.equal(await disabled(), true);

  await h.respond('list_servers', { resolve: [noCreds] });
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', 2);
  await h.settled();
  assert.equal(await disabled(), true, 'only a server without credentials');

  await h.respond('list_servers', { resolve: [noCreds, S] });
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', 3);
  await h.settled();
  assert.equal(await disabled(), false, 'a connectable server in auto mode');
  await h.state('connecting', { server: S });
  assert.equal(await disabled(), true);
  await h.state('disconnecting');
  assert.equal(await disabled(), true);
  await h.state('idle');
  assert.equal(await disabled(), false);
  await h.close();
});

test('the card shows the connected server while connected and forgets it on idle', async () => {
  const a = server('a', { name: 'Alpha', country_code: 'JP', load_percent: 10 });
  const b = server('b', { name: 'Beta', country_code: 'US', load_percent: 50 });
  const h = await openPage(env, { responses: { list_servers: { resolve: [a, b] } } });
  assert.equal(await h.text('#srv-name'), 'Alpha');
  assert.equal(await h.text('#flag'), '🇯🇵');
  assert.equal(await h.hidden('#auto-badge'), false);
  await h.state('connected', { server: b });
  assert.equal(await h.text('#srv-name'), 'Beta');
  assert.equal(await h.text('#flag'), '🇺🇸');
  // A connected event without a server leaves the card as it is.
  await h.state('connected');
  assert.equal(await h.text('#srv-name'), 'Beta');
  await h.state('idle');
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', 2);
  await h.settled();
  assert.equal(await h.text('#srv-name'), 'Alpha');
  await h.respond('list_servers', { resolve: [] });
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', 3);
  await h.settled();
  assert.equal(await h.text('#srv-name'), '서버 없음');
  assert.equal(await h.text('#flag'), '🌐');
  assert.equal(await h.hidden('#auto-badge'), true);
  await h.close();
});

// While the kill switch holds traffic for a reconnect (the backend's log line says so), the state
// line says why nothing loads, until the tunnel is back or the user ends it.
test('the state line tells while the kill switch holds traffic for a reconnect', async () => {
  const h = await openPage(env);
  const status = () => h.text('#status-text');
  const held = '킬 스위치가 다시 연결될 때까지 인터넷을 막는 중';
  const failed = { reason: 'CORE_ERROR', message: 'sing-box 프로세스가 종료됨' };
  await h.state('failed', failed);
  assert.equal(await status(), '연결 실패', 'a failure without the switch holding says only that');
  await h.emit('vpn://log', '[kill switch] 다시 연결될 때까지 터널 밖으로 나가는 트래픽을 막습니다');
  assert.equal(await status(), '연결 실패 · ' + held);
  assert.match(await h.logText(), /\[kill switch\] 다시 연결될 때까지/);
  await h.state('connecting', { server: S });
  assert.equal(await status(), '연결 중… · ' + held);
  await h.state('failed', failed);
  assert.equal(await status(), '연결 실패 · ' + held);
  for (const [end, text] of [['connected', '연결됨'], ['idle', '연결하려면 탭']]) {
    await h.emit('vpn://log', '[kill switch] 다시 연결될 때까지 터널 밖으로 나가는 트래픽을 막습니다');
    await h.state(end, end === 'connected' ? { server: S } : undefined);
    assert.equal(await status(), text, end);
    await h.state('connecting', { server: S });
    assert.equal(await status(), '연결 중…', 'after ' + end + ' a new attempt is not held');
  }
  await h.close();
});
