import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, server } from './harness.mjs';

const env = useBrowser();

const A = server('a', { name: 'Alpha', host: 'a.tovu.example', port: 443, load_percent: 40 });
const B = server('b', { name: 'Beta', host: 'b.tovu.example', port: 8443, load_percent: 20 });
const C = server('c', { name: 'Gamma', host: 'c.tovu.example', port: 443, load_percent: 20 });
const DEAD = server('d', { name: 'Dead', load_percent: 1, credentials: null });
const LINK = 'https://ads.tovu.example/go?key=0123456789abcdef0123456789abcdef';
const T0 = Date.UTC(2025, 0, 6, 9, 0, 0);

function connects(h) {
  return h.calls('connect').then((c) => c.map((x) => x.args));
}

test('fastest server: least load among connectable servers, earlier wins a tie', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [A, DEAD, B, C] } } });
  await h.page.click('#heart');
  assert.deepEqual(await connects(h), [{ serverId: 'b' }]);
  assert.equal((await h.logLines()).at(-1), '연결 시도: Beta (b.tovu.example:8443)');
  assert.equal(await h.text('#srv-name'), 'Beta');
  await h.close();
});

test('manual mode connects to the chosen server', async () => {
  const h = await openPage(env, {
    storage: { tovu_auto: '0', tovu_server: 'a' },
    responses: { list_servers: { resolve: [A, B] } },
  });
  assert.equal(await h.text('#srv-name'), 'Alpha');
  assert.equal(await h.hidden('#auto-badge'), true);
  await h.page.click('#character');
  assert.deepEqual(await connects(h), [{ serverId: 'a' }]);
  await h.close();
});

test('character clicks explain why nothing connects', async () => {
  let h = await openPage(env, { responses: { list_servers: { resolve: [DEAD] } } });
  await h.page.click('#character');
  assert.equal(await h.text('#status-text'), '서버를 선택하세요');
  assert.deepEqual(await connects(h), []);
  // The state's own text comes back with the next render.
  await h.state('idle');
  assert.equal(await h.text('#status-text'), '연결하려면 탭');
  await h.close();

  // The hand-chosen server lost its credentials in the reload: manual mode stays, connect is refused.
  h = await openPage(env, {
    storage: { tovu_auto: '0', tovu_server: 'd' },
    responses: { list_servers: { resolve: [A, DEAD] } },
  });
  await h.page.click('#character');
  assert.equal(await h.text('#status-text'), '미지원 서버입니다');
  assert.deepEqual(await connects(h), []);
  assert.equal(await h.storage('tovu_auto'), '0');
  await h.close();
});

test('toggle: disconnects when connected, ignores busy states, logs rejections', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [A] }, connect: { reject: 'NO_SERVER' } } });
  await h.page.click('#heart');
  await h.settled();
  assert.equal((await h.logLines()).at(-1), '연결 오류: NO_SERVER');

  await h.state('connecting', { server: A });
  await h.page.click('#character');
  await h.state('disconnecting');
  await h.page.click('#character');
  assert.equal((await h.calls('connect')).length, 1);
  assert.equal((await h.calls('disconnect')).length, 0);

  await h.state('connected', { server: A });
  await h.respond('disconnect', { reject: 'boom' });
  await h.page.click('#heart');
  await h.settled();
  assert.equal((await h.calls('disconnect')).length, 1);
  assert.equal((await h.calls('connect')).length, 1);
  assert.equal((await h.logLines()).at(-1), '해제 오류: boom');
  await h.close();
});

// Each case: ad settings, stored entries, then a list of steps: [minutes to move the clock, ad expected].
const GATE = [
  {
    name: 'shipped settings: three free attempts, then at most one ad per ten minutes',
    cfg: { direct_link_url: LINK, free_connections: 3, cooldown_minutes: 10, premium: false },
    steps: [[0, false], [0, false], [0, false], [0, true], [0, false], [9.5, false], [0.5, true], [1, false]],
  },
  {
    name: 'cooldown 0: every attempt after the free ones',
    cfg: { direct_link_url: LINK, free_connections: 1, cooldown_minutes: 0, premium: false },
    steps: [[0, false], [0, true], [0, true], [0, true]],
  },
  {
    name: 'premium from the settings: never',
    cfg: { direct_link_url: LINK, free_connections: 0, cooldown_minutes: 0, premium: true },
    steps: [[0, false], [0, false], [0, false]],
  },
  {
    name: 'premium from storage: never',
    cfg: { direct_link_url: LINK, free_connections: 0, cooldown_minutes: 0, premium: false },
    storage: { tovu_premium: '1' },
    steps: [[0, false], [0, false]],
  },
  {
    name: 'empty link: never',
    cfg: { direct_link_url: '', free_connections: 0, cooldown_minutes: 0, premium: false },
    steps: [[0, false], [0, false]],
  },
  {
    name: 'settings that failed to load keep the defaults: never',
    reject: true,
    steps: [[0, false], [0, false], [0, false], [0, false], [0, false]],
  },
  {
    name: 'fractions are cut off, a stored count that is not a number counts as 0',
    cfg: { direct_link_url: LINK, free_connections: 2.9, cooldown_minutes: 'x', premium: 0 },
    storage: { tovu_ad_count: 'abc' },
    steps: [[0, false], [0, false], [0, true], [0, true]],
  },
  {
    name: 'an old ad time in storage is honoured',
    cfg: { direct_link_url: LINK, free_connections: 0, cooldown_minutes: 10, premium: false },
    storage: { tovu_ad_last: String(T0 - 5 * 60000), tovu_ad_count: '7' },
    steps: [[0, false], [5, true]],
  },
];

for (const c of GATE) {
  test(`ad gate: ${c.name}`, async () => {
    const h = await openPage(env, {
      clock: T0,
      storage: c.storage,
      responses: {
        list_servers: { resolve: [A] },
        get_ad_config: c.reject ? { reject: 'x' } : { resolve: c.cfg },
        open_url: { reject: 'INVALID_URL' },
      },
    });
    const startCount = Number.parseInt(c.storage?.tovu_ad_count ?? '', 10) || 0;
    let ads = 0;
    for (const [i, [minutes, expectAd]] of c.steps.entries()) {
      if (minutes) await h.page.clock.fastForward(Math.round(minutes * 60000));
      const t1 = await h.page.evaluate(() => Date.now());
      const before = await h.order();
      await h.emit('tray://connect');
      const t2 = await h.page.evaluate(() => Date.now());
      const after = (await h.order()).slice(before.length).filter((x) => x.startsWith('invoke:'));
      // The ad link, when requested, goes out before the connect; the connect always follows.
      assert.deepEqual(after, expectAd ? ['invoke:open_url', 'invoke:connect'] : ['invoke:connect'], `attempt ${i + 1}`);
      assert.equal(await h.storage('tovu_ad_count'), String(startCount + i + 1));
      if (expectAd) {
        ads++;
        const last = Number(await h.storage('tovu_ad_last'));
        assert.ok(last >= t1 && last <= t2, `ad time ${last} within ${t1}..${t2}`);
        assert.deepEqual((await h.calls('open_url')).at(-1).args, { url: LINK });
      }
    }
    assert.equal((await h.calls('open_url')).length, ads);
    assert.equal((await h.logLines()).filter((l) => l === '광고 표시(연결 전)').length, ads);
    // A failed ad opening is silent.
    assert.equal((await h.logLines()).some((l) => l.includes('INVALID_URL')), false);
    await h.close();
  });
}

// The backend brings a dropped tunnel back by itself: the page shows the states as they come, and
// neither opens an ad nor sends a connect of its own.
test('a reconnect the backend makes by itself opens no ad and sends nothing', async () => {
  const h = await openPage(env, {
    clock: T0,
    responses: {
      list_servers: { resolve: [A] },
      get_ad_config: { resolve: { direct_link_url: LINK, free_connections: 0, cooldown_minutes: 0, premium: false } },
    },
  });
  await h.emit('tray://connect');
  assert.equal((await h.calls('open_url')).length, 1, "the user's own connect shows the ad");
  await h.state('connected', { server: A });
  const before = await h.order();
  await h.state('failed', { reason: 'CORE_ERROR', message: '연결이 응답하지 않음 — 터널로 트래픽이 흐르지 않습니다' });
  await h.page.clock.fastForward(60000);
  await h.state('connecting', { server: A });
  await h.state('failed', { reason: 'CORE_ERROR', message: 'x' });
  await h.state('connecting', { server: A });
  await h.state('connected', { server: A });
  const sent = (await h.order()).slice(before.length).filter((x) => x.startsWith('invoke:'));
  assert.deepEqual(sent.filter((x) => !['invoke:set_tray_connected', 'invoke:get_ad'].includes(x)), []);
  assert.equal(await h.text('#status-text'), '연결됨');
  await h.close();
});

test('ad gate survives a storage that throws', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [A] } }, waitReady: false });
  await h.waitForCall('get_ad');
  await h.page.evaluate(() => {
    Storage.prototype.getItem = () => { throw new Error('denied'); };
    Storage.prototype.setItem = () => { throw new Error('denied'); };
  });
  await h.page.click('#heart');
  assert.deepEqual(await connects(h), [{ serverId: 'a' }]);
  assert.deepEqual(await h.pageErrors(), []);
  await h.close();
});

test('tray actions follow the state', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [] } } });
  await h.emit('tray://connect');
  assert.equal((await h.logLines()).at(-1), '트레이 연결 불가: 사용 가능한 서버 없음');
  await h.emit('tray://disconnect');
  assert.equal((await h.calls('disconnect')).length, 0);

  await h.respond('list_servers', { resolve: [A, DEAD] });
  await h.page.click('#refresh');
  await h.waitForCall('list_servers', 2);
  await h.settled();

  for (const s of ['connected', 'connecting', 'disconnecting']) {
    await h.state(s, s === 'disconnecting' ? undefined : { server: A });
    await h.emit('tray://connect');
  }
  assert.equal((await h.calls('connect')).length, 0);
  await h.state('connecting', { server: A });
  await h.emit('tray://disconnect');
  assert.equal((await h.calls('disconnect')).length, 0);

  await h.state('failed', { reason: 'CORE_ERROR', message: null });
  await h.emit('tray://connect');
  assert.deepEqual(await connects(h), [{ serverId: 'a' }]);
  assert.equal((await h.logLines()).at(-1), '연결 시도(트레이): Alpha (a.tovu.example:443)');

  await h.state('connected', { server: A });
  await h.respond('disconnect', { reject: 'later' });
  await h.emit('tray://disconnect');
  assert.equal((await h.calls('disconnect')).length, 1);
  assert.equal((await h.logLines()).at(-1), '해제 오류: later');

  await h.state('idle');
  await h.respond('connect', { reject: 'RATE_LIMITED' });
  await h.emit('tray://connect');
  assert.equal((await h.logLines()).at(-1), '연결 오류: RATE_LIMITED');
  await h.close();
});

// The command line names a server: the page connects there through its ad gate, switching from
// another one (the last command stands), and does nothing for the one already connected or an
// id it does not list.
test('a connect that names a server', async () => {
  const h = await openPage(env, { responses: { list_servers: { resolve: [A, DEAD, B] } } });
  await h.emit('tray://connect', { serverId: 'a' });
  assert.deepEqual(await connects(h), [{ serverId: 'a' }]);
  assert.equal(await h.storage('tovu_ad_count'), '1');
  await h.state('connected', { server: A });
  await h.emit('tray://connect', { serverId: 'a' });
  await h.emit('tray://connect', { serverId: 'nowhere' });
  assert.equal((await h.logLines()).at(-1), '연결 불가: 목록에 없는 서버 nowhere');
  await h.emit('tray://connect', { serverId: null });
  assert.deepEqual(await connects(h), [{ serverId: 'a' }]);
  await h.emit('tray://connect', { serverId: 'b' });
  assert.deepEqual(await connects(h), [{ serverId: 'a' }, { serverId: 'b' }]);
  assert.equal(await h.storage('tovu_ad_count'), '2');
  await h.emit('tray://connect', { serverId: 'd' });
  assert.equal((await h.logLines()).at(-1), '트레이 연결 불가: 사용 가능한 서버 없음');
  assert.equal((await connects(h)).length, 2);
  await h.close();
});

test('a tray connect that arrives before the first server list waits for it', async () => {
  const h = await openPage(env, { responses: { list_servers: { hold: true } }, waitReady: false });
  await h.waitForCall('list_servers');
  await h.emit('tray://connect');
  assert.equal((await h.calls('connect')).length, 0);
  assert.equal((await h.logLines()).includes('트레이 연결 불가: 사용 가능한 서버 없음'), false);
  await h.settle('list_servers', 'resolve', [A]);
  await h.settled();
  await h.waitForCall('connect');
  assert.deepEqual(await connects(h), [{ serverId: 'a' }]);
  await h.close();
});
